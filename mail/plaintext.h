// Text bodies turned into the plain lines the read window shows: HTML reduced to its
// text, and format=flowed paragraphs unwrapped. Nothing here renders or fetches
// anything; the input is UTF-8, and so is the output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text of an HTML document: tags removed, the content of script, style, head and
// title left out, entities decoded, white space collapsed outside <pre>, block
// elements as line breaks (paragraphs, headings, lists and tables as blank lines
// around them), a link's target after its text as "text <target>" unless the text
// already says it, an image as its alt text. Unterminated tags and comments end the
// text where they begin; the time taken is linear in the input.
std::string htmlToText(std::string_view html);

// The lines of a format=flowed body (RFC 3676) as paragraphs: space stuffing removed,
// each line ending in a space joined to the next line of the same quote depth (with
// that space removed when `deleteSpace`, for DelSp=yes); quoted lines keep their ">"
// prefix. The signature separator "-- " never flows.
std::vector<std::string> unflowed(const std::vector<std::string>& lines, bool deleteSpace);
