// Header text as the best mail clients read it: charset labels as browsers map them,
// RFC 2047 encoded words decoded right on the GMime Debian ships, raw 8-bit headers in
// the charset the message declares; and a table of messages written to hold the hard
// cases of real mail, each with the grid texts and attachment names it must give, and
// compared with what Python's email package reads from the same bytes.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "charsets.h"
#include "encodedwords.h"
#include "mailmessage.h"
#include "testsupport.h"

namespace {

// The replacement character that every unreadable byte becomes in the expected texts. In the
// rejected-bytes case each of the two bytes gives one, and in the NUL case the single NUL byte
// gives one.
const std::string kReplacement = "\xEF\xBF\xBD";

// toUtf8 reads bytes under a declared label, and turns to the fallback only when the label is
// unknown or absent. When both are unknown it reads windows-1252. Bytes that already form valid
// UTF-8 are kept as UTF-8 even under us-ascii or an unknown label. Quotes and padding around a
// label are ignored.
TEST(Charsets, LabelsAreReadAsBrowsersReadThem) {
  // `name` only labels a failure. `fallback` is "" where the case expects the label itself, or the
  // UTF-8 check, to decide.
  struct Case {
    const char* name;
    std::string bytes, label, fallback, expected;
  };
  // The no-label cases show the order of choice: valid UTF-8 first, then the fallback, and with
  // neither a replacement character per bad byte. "Jörg j" keeps its good UTF-8 and loses only the
  // stray byte.
  const Case cases[] = {
      {"gb2312 carrying GBK characters", "\xd6\xd0\xce\xc4\xe9\x46", "gb2312", "", "中文镕"},
      {"gbk", "\xe9\x46", "GBK", "", "镕"},
      {"iso-8859-1 as windows-1252", "\x80 caf\xe9 \x93ok\x94", "iso-8859-1", "", "€ café “ok”"},
      {"us-ascii holding windows-1252", "caf\xe9", "us-ascii", "", "café"},
      {"us-ascii holding UTF-8", "caf\xc3\xa9", "us-ascii", "", "café"},
      {"ks_c_5601-1987 as windows-949", "\xc7\xd1\xb1\xb9 \x81\x41", "ks_c_5601-1987", "", "한국 갂"},
      {"iso-8859-8-i", "\xf9\xec\xe5\xed", "iso-8859-8-i", "", "שלום"},
      {"big5 as Big5-HKSCS", "\xa4\xa4\xa4\xe5 \x88\x40", "big5", "", "中文 \xe3\x87\x80"},
      {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "windows-1251", "", "Привет"},
      {"shift_jis", "\x83\x65\x83\x58\x83\x67", "Shift_JIS", "", "テスト"},
      {"a quoted, padded label", "caf\xe9", " \"ISO-8859-1\" ", "", "café"},
      {"garbage label: the fallback", "\xcf\xf0\xe8", "windows-1252http-equivContent-Type", "windows-1251", "При"},
      {"unknown label: the fallback", "\xf0\xd2\xc9", "x-unknown", "koi8-r", "При"},
      {"unknown label and fallback: windows-1252", "caf\xe9", "x-unknown", "x-also-unknown", "café"},
      {"unknown label holding UTF-8", "caf\xc3\xa9", "x-unknown", "koi8-r", "café"},
      {"no label, UTF-8", "Gr\xc3\xbc\xc3\x9f" "e", "", "gb2312", "Grüße"},
      {"no label, not UTF-8: the fallback", "\xd6\xd0\xce\xc4", "", "gb2312", "中文"},
      {"no label, UTF-8 with a stray byte", "J\xc3\xb6rg j\xff", "", "", "Jörg j" + kReplacement},
      {"a byte the charset rejects", "ok \xff\xff ok", "utf-8", "", "ok " + kReplacement + kReplacement + " ok"},
      {"NUL", std::string("a\0b", 3), "", "", "a" + kReplacement + "b"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every failing case, each tagged by its
  // name.
  for (const Case& c : cases) {
    EXPECT_EQ(toUtf8(c.bytes, c.label, c.fallback), c.expected) << c.name;
  }
}

// Adjacent encoded words separated only by white space join with that white space dropped, and
// text between words keeps its spacing exactly. The structured form puts each run of decoded words
// in quotes, and escapes a decoded quote inside an existing quoted string instead of quoting
// again. Malformed words stay byte for byte.
TEST(EncodedWords, DecodeAsTheRfcSays) {
  struct Case {
    const char* name;
    // An empty `structured` covers both cases with nothing decoded from an encoded word to quote:
    // the malformed words and the raw UTF-8 text.
    std::string raw, fallback, text, structured;  // structured "" when it reads as `text`
  };
  // "words after a padded base64 word" traces the join: "ab" and "c" meet across one space to give
  // "abc", which the structured form quotes once as "\"abc\"". Padding in the first word does not
  // end the run.
  const Case cases[] = {
      {"words after a padded base64 word", "=?UTF-8?B?YWI=?= =?UTF-8?B?Yw==?=", "", "abc", "\"abc\""},
      {"padded GB2312 halves", "=?GB2312?B?1tDOxA==?=\r\n =?GB2312?B?08q8/g==?=", "", "中文邮件", "\"中文邮件\""},
      {"a character split across words", "=?UTF-8?B?5aCx5Q==?= =?UTF-8?Q?=91=8A?=\t=?utf-8?b?5pu4?=", "", "報告書",
       "\"報告書\""},
      {"mixed charsets join", "=?ISO-8859-1?Q?Caf=E9?= =?UTF-8?B?IOKCrA==?= =?koi8-r?B?8NLJ18XU?=", "",
       "Café €Привет", "\"Café €Привет\""},
      {"text between words keeps its spaces", "Re: =?UTF-8?Q?caf=C3=A9?= time  =?UTF-8?Q?ok?=!", "",
       "Re: café time  ok!", "Re: \"café\" time  \"ok\"!"},
      {"underscore in Q words", "=?iso-8859-1?q?caf=E9_cr=E8me?=", "", "café crème", "\"café crème\""},
      {"language suffix", "=?UTF-8*en?Q?hi?=", "", "hi", "\"hi\""},
      {"base64 without padding", "=?UTF-8?B?YWI?=", "", "ab", "\"ab\""},
      {"unknown charsets read as windows-1252", "=?x-unknown?Q?caf=E9?= =?windows-1252http-equiv?Q?_cr=E8me?=", "",
       "café crème", "\"café crème\""},
      {"unknown charset with a declared fallback", "=?x-unknown?Q?=CF=F0=E8?=", "windows-1251", "При", "\"При\""},
      {"malformed words stay as they stand", "=?UTF-8?X?abc?= =?UTF-8?Q?a b?= =??Q?x?= =?UTF-8?Q?open", "",
       "=?UTF-8?X?abc?= =?UTF-8?Q?a b?= =??Q?x?= =?UTF-8?Q?open", ""},
      {"raw GB2312 with its declared charset", "\xd6\xd0\xce\xc4 =?UTF-8?Q?ok?=", "gb2312", "中文 ok", "中文 \"ok\""},
      {"raw UTF-8 whatever is declared", "Gr\xc3\xbc\xc3\x9f" "e", "gb2312", "Grüße", ""},
      {"syntax in a decoded name is quoted", "=?UTF-8?Q?Doe=2C_John_=3Cx=3E?= <j@x.example>", "",
       "Doe, John <x> <j@x.example>", "\"Doe, John <x>\" <j@x.example>"},
      {"inside quotes: escaped, not quoted again", "\"=?UTF-8?Q?a=22b?= c\" <x@y.example>", "",
       "\"a\"b c\" <x@y.example>", "\"a\\\"b c\" <x@y.example>"},
  };
  // Both decoders get the same raw text and fallback. The fallback decides raw 8-bit bytes and
  // unknown charsets in encoded words.
  for (const Case& c : cases) {
    EXPECT_EQ(decodeHeaderText(c.raw, c.fallback), c.text) << c.name;
    // An empty `structured` is read as `text` here, the convention the field's comment states.
    EXPECT_EQ(decodeStructuredHeader(c.raw, c.fallback), c.structured.empty() ? c.text : c.structured) << c.name;
  }
}

// A message of the table: its bytes (LF line ends here, CRLF as the server sends them),
// the grid texts and attachment names it must give, and the fields on which Python's
// email package (policy.default) reads it otherwise, with the reason.
struct RealWorldCase {
  const char* name;
  std::string raw;
  std::string from, recipients, subject;
  std::vector<std::string> attachments;
  // Only these four names mean anything, because they are the only fields `compare` checks. A name
  // listed here must really differ from Python, or that test fails.
  std::set<std::string> pythonDiffers;  // "from", "recipients", "subject", "attachments"
  // The reason for the listed differences. The tests do not check it, and it is "" where nothing
  // is listed.
  const char* why;
};

// Inserts a CR before every LF, so "a\nb" becomes "a\r\nb". An existing CR is not looked at, which
// is why the table is written with bare LF only.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Built once on first use and shared by both tests. A case's index also names its file in the
// Python test, so the order here is the order of Python's output lines.
const std::vector<RealWorldCase>& realWorldCases() {
  // Recipients list all To headers before all Cc headers ("one, Two" and then "three, four").
  // Groups are flattened into their members, and an empty group adds nothing. The From text is
  // only the address unless the header holds no address at all, as in the single-encoded-word
  // case.
  static const std::vector<RealWorldCase> cases = {
      {"padded base64 words in GB2312 and UTF-8",
       "From: =?UTF-8?B?YWI=?= =?UTF-8?B?Yw==?= <abc@spam.example>\n"
       "To: =?UTF-8?B?5byg?= =?UTF-8?B?5LiJ?= <zhang@home.example>\n"
       "Subject: =?GB2312?B?1tDOxA==?= =?GB2312?B?08q8/g==?=\n"
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
       "Content-Type: application/pdf; name=\"=?UTF-8?B?YWI=?= =?UTF-8?B?Yw==?=.pdf\"\n\n%PDF\n--b--\n",
       "abc@spam.example", "张三 <zhang@home.example>", "中文邮件", {"abc.pdf"},
       {"recipients"}, "Python keeps the white space between adjacent encoded words of a display name"},
      {"a character split across words, mixed charsets",
       "From: a@x.example\nTo: me@home.example\n"
       "Subject: =?UTF-8?B?5aCx5Q==?= =?UTF-8?B?kYrmm7g=?= =?ISO-8859-1?Q?_Caf=E9?= =?koi8-r?B?8NLJ18XU?=\n\n",
       "a@x.example", "me@home.example", "報告書 CaféПривет", {},
       {}, ""},
      {"encoded words in quoted display names",
       "From: \"=?UTF-8?Q?M=C3=BCller=2C_Hans?=\" <hans@x.example>\n"
       "To: \"=?ISO-8859-1?Q?Andr=E9?= Dupont\" <andre@x.example>, "
       "=?UTF-8?Q?Doe=2C_John?= <john@x.example>\nSubject: names\n\n",
       "hans@x.example", R"(André Dupont <andre@x.example>, "Doe, John" <john@x.example>)", "names", {}, {}, ""},
      {"groups and undisclosed recipients",
       "From: a@x.example\nTo: undisclosed-recipients:;\n"
       "Cc: Team: b@x.example, \"Bee, B.\" <bee@x.example>;, c@x.example\nSubject: groups\n\n",
       "a@x.example", R"(b@x.example, "Bee, B." <bee@x.example>, c@x.example)", "groups", {}, {}, ""},
      {"several To and Cc headers",
       "From: a@x.example\nTo: one@x.example\nCc: three@x.example\nTo: Two <two@x.example>\n"
       "Cc: four@x.example\nSubject: several\n\n",
       "a@x.example", "one@x.example, Two <two@x.example>, three@x.example, four@x.example", "several", {}, {}, ""},
      {"RFC 2231 continuations, charsets and language tags in file names",
       "From: a@x.example\nSubject: files\nContent-Type: multipart/mixed; boundary=b\n\n"
       "--b\nContent-Type: text/plain; charset=gb2312\n\n\xd6\xd0\xce\xc4\n"
       "--b\nContent-Disposition: attachment; filename*0*=UTF-8'de'%C3%9Cbersicht%20;\n filename*1*=2024.pdf\n\nx\n"
       "--b\nContent-Disposition: attachment; filename*=iso-8859-1'fr'r%E9sum%E9.txt\n\nx\n"
       "--b\nContent-Disposition: attachment; filename*0=\"long \"; filename*1=\"name.txt\"\n\nx\n"
       "--b\nContent-Disposition: attachment; filename=\"\xd6\xd0\xce\xc4.txt\"\n\nx\n"
       "--b--\n",
       "a@x.example", "", "files", {"Übersicht 2024.pdf", "résumé.txt", "long name.txt", "中文.txt"},
       {"attachments"}, "Python reads a raw 8-bit file name as replacement characters"},
      {"folded headers with blank continuation lines",
       "From: a@x.example\nSubject: one\n \n two\nTo: first@x.example,\n\t\n second@x.example\n\n",
       "a@x.example", "first@x.example, second@x.example", "one  two", {}, {}, ""},
      {"raw 8-bit UTF-8 headers",
       "From: J\xc3\xb6rg Sch\xc3\xa4" "fer <joerg@x.example>\nTo: \"Z\xc3\xbcrich, B\xc3\xbcro\" <office@x.example>\n"
       "Subject: Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac\n\n",
       "joerg@x.example", R"("Zürich, Büro" <office@x.example>)", "Grüße 日本", {},
       {"recipients"}, "Python reads raw 8-bit bytes of an address header as question marks"},
      {"raw GB2312 subject, charset declared by the top part",
       "From: a@x.example\nSubject: \xd6\xd0\xce\xc4\xd3\xca\xbc\xfe\nContent-Type: text/plain; charset=gb2312\n\nx\n",
       "a@x.example", "", "中文邮件", {}, {"subject"}, "Python reads raw 8-bit header bytes as replacement characters"},
      {"raw Big5 subject, charset declared by the first text part",
       "From: a@x.example\nSubject: \xa7K\xb6O \xb5o\xb2\xbc\nContent-Type: multipart/alternative; boundary=b\n\n"
       "--b\nContent-Type: text/plain; charset=big5\n\nx\n--b--\n",
       "a@x.example", "", "免費 發票", {}, {"subject"},
       "Python reads raw 8-bit header bytes as replacement characters"},
      {"raw windows-1251 subject",
       "From: a@x.example\nSubject: \xcf\xf0\xe8\xe2\xe5\xf2\nContent-Type: text/plain; charset=windows-1251\n\nx\n",
       "a@x.example", "", "Привет", {}, {"subject"}, "Python reads raw 8-bit header bytes as replacement characters"},
      {"raw 8-bit subject, nothing declared",
       "From: a@x.example\nSubject: R\xe9sum\xe9\n\n", "a@x.example", "", "Résumé", {}, {"subject"},
       "Python reads raw 8-bit header bytes as replacement characters"},
      {"an mbox From line",
       "From sender@x.example Sat Jan  1 00:00:00 2000\nFrom: sender@x.example\nTo: me@home.example\n"
       "Subject: mbox\n\n",
       "sender@x.example", "me@home.example", "mbox", {}, {}, ""},
      {"a broken header block",
       "From: a@x.example\nthis line has no colon\nSubject: still read\nTo: me@home.example\n\n",
       "a@x.example", "me@home.example", "still read", {}, {"recipients", "subject"},
       "Python ends the header block at the broken line, losing the headers after it"},
      {"a stray byte in an address keeps the recipient",
       "From: a@x.example\nTo: J\xc3\xb6rg <j\xff@x.example>\nSubject: x\n\n",
       "a@x.example", "Jörg <j" + kReplacement + "@x.example>", "x", {}, {"recipients"},
       "Python reads each raw 8-bit byte as a replacement character"},
      {"a From of one encoded word",
       "From: =?UTF-8?B?5byg5LiJ?=\nTo: me@home.example\nSubject: x\n\n",
       "张三", "me@home.example", "x", {}, {}, ""},
      {"charset labels as mail uses them",
       "From: a@x.example\nSubject: =?ks_c_5601-1987?B?x9GxuQ==?= =?iso-8859-8-i?B?+ezl7Q==?= =?gb2312?B?6UY=?= "
       "=?windows-1252http-equivContent-Type?Q?caf=E9?=\n\n",
       "a@x.example", "", "한국שלום镕café", {}, {"subject"},
       "Python knows neither iso-8859-8-i nor the garbage label, and reads gb2312 without the GBK characters"},
      {"malformed encoded words stay text",
       "From: a@x.example\nSubject: =?UTF-8?X?abc?= and =?UTF-8?Q?unterminated\n\n",
       "a@x.example", "", "=?UTF-8?X?abc?= and =?UTF-8?Q?unterminated", {}, {}, ""},
  };
  return cases;
}

// Keeps the file names of attachment parts in part order and skips every other kind. So the gb2312
// text part of the RFC 2231 case adds no name, and the list there has four entries.
std::vector<std::string> attachmentNames(const MailMessage& message) {
  std::vector<std::string> names;
  for (const MailPart& part : message.parts) {
    if (part.kind == MailPart::Kind::attachment) names.push_back(part.fileName);
  }
  return names;
}

TEST(RealWorldHeaders, GiveTheGridTextsAndFileNames) {
  for (const RealWorldCase& c : realWorldCases()) {
    // Adds the case name to each failure raised in this iteration.
    SCOPED_TRACE(c.name);
    // Parsed in the CRLF form the server sends, not the LF form written in the table.
    const MailMessage m = parseMailMessage(crlf(c.raw));
    EXPECT_EQ(m.fromAddress, c.from);
    EXPECT_EQ(m.recipients, c.recipients);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(attachmentNames(m), c.attachments);
  }
}

// Python's reading of the same bytes: equal on every field but those the case lists,
// and different on those (so that the list of intended differences stays true).
TEST(RealWorldHeaders, AgreeWithPythonSaveForTheListedDifferences) {
  // A fixed interpreter path. Without it the test is skipped rather than failed.
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "python3 is not installed";
  testsupport::TempDir dir;
  // The reference script comes first, followed by one file per case, so a single Python process
  // reads every case.
  std::vector<std::string> arguments = {REFERENCE_SCRIPT};
  const std::vector<RealWorldCase>& cases = realWorldCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    // The file name is the case index, so output line i belongs to case i.
    arguments.push_back(dir.file(std::to_string(i) + ".eml"));
    // Binary mode leaves CRLF and 8-bit bytes untouched. The temporary stream is closed at the end
    // of the statement, before Python runs.
    std::ofstream(arguments.back(), std::ios::binary) << crlf(cases[i].raw);
  }
  const testsupport::ProgramRun run = testsupport::runProgram(python, arguments, "", 60000);
  // If the script fails, no line can be trusted, so the test stops here and shows Python's stderr.
  ASSERT_EQ(run.status, 0) << run.err;
  // The output is one JSON object per line, in the order the files were given.
  std::istringstream lines(run.out);
  for (const RealWorldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    // Output with fewer lines than there are cases fails at the first missing line.
    ASSERT_TRUE(std::getline(lines, line));
    const QJsonObject reference = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    // The script reports a file it could not read under an "error" key instead of the fields.
    ASSERT_FALSE(reference.contains("error")) << line;
    std::vector<std::string> referenceAttachments;
    for (const QJsonValue& name : reference["attachments"].toArray()) referenceAttachments.push_back(name.toString().toStdString());

    // The parser reads exactly the bytes written to the file Python read.
    const MailMessage m = parseMailMessage(crlf(c.raw));
    // A listed field must differ and an unlisted one must agree. The list therefore fails as soon
    // as Python's reading changes either way.
    const auto compare = [&](const std::string& field, bool same) {
      if (c.pythonDiffers.count(field)) {
        EXPECT_FALSE(same) << field << " is listed as read otherwise by Python, but Python agrees: " << line;
      } else {
        EXPECT_TRUE(same) << field << " differs from Python's reading: " << line;
      }
    };
    compare("from", reference["from"].toString().toStdString() == m.fromAddress);
    compare("recipients", reference["recipients"].toString().toStdString() == m.recipients);
    compare("subject", reference["subject"].toString().toStdString() == m.subject);
    // Attachment names compare as ordered lists, so the same names in another order count as a
    // difference.
    compare("attachments", referenceAttachments == attachmentNames(m));
  }
}

}  // namespace
