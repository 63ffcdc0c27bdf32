// RFC 2047 encoded words in header text, decoded the way the best mail clients do it,
// and right on every GMime (3.2.13, which Debian 12 ships, drops the base64 words that
// follow one ending in "=" padding):
//   - adjacent encoded words are joined without the white space between them;
//   - the bytes of adjacent words in one charset are joined before they are converted,
//     so a character split across two words comes out whole;
//   - Q words read "_" as a space; B words are read leniently (missing padding, stray
//     characters);
//   - a malformed word stays as it stands;
//   - a word in a charset nobody knows, and raw 8-bit text that is not UTF-8, is read
//     in the charset the message declares (`fallback`), else as windows-1252 (see
//     charsets.h).
// Folding (a line break before white space) is undone first. The result is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

// An unstructured header (Subject): its text, decoded.
std::string decodeHeaderText(std::string_view raw, std::string_view fallback = {});

// A structured header (addresses, parameters): the same, but each run of encoded words
// becomes its decoded text as a quoted string (inside a quoted string: escaped), so
// that a comma, a quote or an angle bracket it decodes to is never taken for syntax.
std::string decodeStructuredHeader(std::string_view raw, std::string_view fallback = {});
