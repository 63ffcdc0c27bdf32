// Bodies shown as plain text: HTML reduced to what it says, never rendered, and
// format=flowed paragraphs unwrapped.
#include "plaintext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs each HTML input through htmlToText and compares the result with the text a reader should
// see; a failing case is reported by its name.
TEST(HtmlToText, ShowsWhatTheMarkupSays) {
  struct Case {
    const char* name;
    // The expected text is exact: white space outside pre is collapsed and trimmed, and blocks are
    // separated by single or double newlines.
    std::string html, text;
  };
  // Malformed input is covered too: an unterminated tag, comment or script drops everything after
  // it, while a stray '<' that starts no tag stays as text.
  const Case cases[] = {
      {"paragraphs and line breaks", "<p>one</p><p>two<br>three<br/><br>four</p>", "one\n\ntwo\nthree\n\nfour"},
      {"white space collapses", "  a \r\n  b\t c ", "a b c"},
      {"upper-case tags", "<P>A</P><BR>B<DIV>C</DIV>", "A\n\nB\nC"},
      {"character references",
       "&amp;&lt;&gt;&quot;&#39;&#x263A;&eacute;&nbsp;&nbsp;x &copy &#150; &unknown; & alone",
       "&<>\"'☺é  x © – &unknown; & alone"},
      {"references that name no character", "&#0;&#xD800;&#1114112;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a link's target after its text", "<a href=\"https://x.example/a?b=1&amp;c=2\">Click here</a>.",
       "Click here <https://x.example/a?b=1&c=2>."},
      {"targets the text already says, anchors and script are not repeated",
       "<a href='https://x.example/'>https://x.example/</a> <a href=\"mailto:me@x.example\">me@x.example</a> "
       "<a href=\"#top\">top</a> <a href=\"JavaScript:go()\">go</a>",
       "https://x.example/ me@x.example top go"},
      {"a '>' inside a quoted attribute", "<a title=\"a>b\" href=http://x.example>x</a>", "x <http://x.example>"},
      {"hidden content", "<html><head><title>T</title><style>p{color:red}</style></head><body><!-- note -->"
       "<script>document.write('no')</script>shown<template>no</template></body></html>", "shown"},
      {"lists and tables", "<ul><li>a</li><li>b</li></ul><table><tr><td>1</td><td>2</td></tr><tr><th>3</th></tr></table>end",
       "a\nb\n\n1 2\n3\n\nend"},
      {"preformatted text keeps its spacing", "<pre>a  b\n  c</pre>after", "a  b\n  c\n\nafter"},
      {"an image shows its alt text, never its source", "<img src=\"http://tracker.example/p.gif\" alt=\"Logo\">!",
       "Logo!"},
      {"an unterminated tag ends the text", "text <b class=\"x", "text"},
      {"an unterminated comment ends the text", "a<!-- b", "a"},
      {"a '<' that starts no tag is text", "1 < 2 and 3<4 <", "1 < 2 and 3<4 <"},
      {"doctype and processing instructions", "<!DOCTYPE html><?xml version=\"1.0\"?>x", "x"},
      {"a script never closed hides the rest", "a<script>b", "a"},
  };
  // EXPECT_EQ does not stop the test, so every case runs even after one fails, and the streamed
  // name tells which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(htmlToText(c.html), c.text) << c.name;
  }
}

// Feeds unflowed the lines of a format=flowed body and compares the paragraphs it returns.
TEST(Unflowed, JoinsFlowedLinesIntoParagraphs) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // When true, the trailing space that marks a flowed line is dropped on joining, so "日 " and
    // "本" give "日本"; when false it stays, so "This is a " and "flowed paragraph." keep their
    // space.
    bool deleteSpace;
    // The signature separator "-- " is never joined, and a line that ends a paragraph because the
    // quote depth changes, or because it is last, keeps its trailing space.
    std::vector<std::string> paragraphs;
  };
  const Case cases[] = {
      {"flowed and fixed lines, quotes, signature",
       {"This is a ", "flowed paragraph.", "Fixed line", "> quoted ", "> text", "-- ", "sig"},
       false,
       {"This is a flowed paragraph.", "Fixed line", "> quoted text", "-- ", "sig"}},
      {"space stuffing removed", {" From here", " >not a quote"}, false, {"From here", ">not a quote"}},
      {"DelSp=yes removes the space that marks the flow", {"\xe6\x97\xa5 ", "\xe6\x9c\xac"}, true, {"日本"}},
      {"a change of quote depth ends the paragraph", {"> a ", ">> b ", ">> c"}, false, {"> a ", ">> b c"}},
      {"a flowed last line stays", {"end "}, false, {"end "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unflowed(c.lines, c.deleteSpace), c.paragraphs) << c.name;
  }
}

}  // namespace
