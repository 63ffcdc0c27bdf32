/*
 * Reads rule files into lists of lower-cased rule texts and adds such lists to one of three rule
 * tables. readRuleFile caps the bytes it reads and hands them to parseRuleFile, which throws on
 * the first line with a NUL byte or invalid UTF-8 before returning anything, so a caller gets
 * either all of the file's texts or an exception. importRules picks the table type and calls
 * importInto, which loads that table's stored texts into a set once and inserts only texts not yet
 * in it. ruleFileOf writes rows back out, one lower-cased text a line.
 */
#include "ruleimport.h"

#include <QFile>
#include <QStringDecoder>

#include <unordered_set>

#include "lowercase.h"
#include "tables.h"

namespace {

// Cuts bytes 0..32 from both ends. Bytes of multibyte UTF-8 characters are all above 127, so no
// character is cut in half. Example: " a.b\r" becomes "a.b", which also drops the carriage return
// that a CRLF file leaves at each line end after the split on '\n'.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

bool isUtf8(std::string_view text) {
  // The decoded text is thrown away: only the decoder's error flag is used. Being stateless, the
  // decoder carries nothing over from one line to the next.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  [[maybe_unused]] const QString decoded = decoder(QByteArrayView(text.data(), qsizetype(text.size())));
  return !decoder.hasError();
}

template <class Rule>
std::unordered_set<std::string> storedTexts(dbDatabase& db) {
  std::unordered_set<std::string> texts;
  keldraCursor<Rule> cursor(dbCursorForReading, &db);
  // A count above zero leaves the cursor on the first record, so the do-while visits each record
  // once. A null text goes into the set as the empty string.
  if (selectAllRules(cursor) > 0) {
    texts.reserve(cursor.getNumberOfRecords());
    do texts.insert(cursor->text != nullptr ? cursor->text : "");
    while (cursor.next() != nullptr);
  }
  return texts;
}

template <class Rule>
ImportReport importInto(dbDatabase& db, bool remove, const std::vector<std::string>& texts,
                        const std::function<void(int)>& progress) {
  // The table's texts are read once: checking each line with a query would walk the
  // table once a line.
  std::unordered_set<std::string> known = storedTexts<Rule>(db);
  ImportReport report;
  int done = 0;
  for (const std::string& text : texts) {
    // insert's second member is false both for a text already stored and for an earlier repeat
    // within `texts`, so each distinct text is inserted once and both kinds of duplicate count as
    // skipped.
    if (known.insert(text).second) {
      insertRule<Rule>(db, text.c_str(), remove);
      report.added++;
    } else {
      report.skipped++;
    }
    if (progress && ++done % 1000 == 0) progress(done);
  }
  // A final call with the full count, so the caller sees the total even when it is not a multiple
  // of 1000. Example: 2500 texts report 1000, 2000 and 2500.
  if (progress) progress(done);
  return report;
}

}  // namespace

std::vector<std::string> parseRuleFile(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);  // a byte order mark is no text
  std::vector<std::string> texts;
  int lineNumber = 0;
  // Splits on '\n' only. The last line needs no terminator, and a trailing '\n' leaves `bytes`
  // empty, so no empty line follows it: "a\n" gives the single line "a".
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    // Blank and '#' lines are counted too, so the number in a message is the line's place in the
    // file.
    lineNumber++;
    if (line.find('\0') != std::string_view::npos) {
      throw RuleFileError("Line " + std::to_string(lineNumber) + " contains a NUL byte; nothing was imported.",
                          lineNumber);
    }
    if (!isUtf8(line)) {
      throw RuleFileError("Line " + std::to_string(lineNumber) + " is not valid UTF-8; nothing was imported.",
                          lineNumber);
    }
    // Checks run on the untrimmed line, so a NUL or bad byte among the trimmed bytes still rejects
    // the file.
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    texts.push_back(lowerText(line));
  }
  return texts;
}

std::vector<std::string> readRuleFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw RuleFileError("Cannot read " + path.toStdString() + ".", 0);
  // One byte more than allowed tells a file that is too large, whatever its reported size.
  const QByteArray bytes = file.read(maxRuleFileBytes + 1);
  if (bytes.size() > maxRuleFileBytes) {
    // Shifting by 20 gives the limit in MiB for the message: 256 << 20 shifts back to 256.
    throw RuleFileError(path.toStdString() + " is larger than " + std::to_string(maxRuleFileBytes >> 20) +
                            " MB; nothing was imported.",
                        0);
  }
  return parseRuleFile(std::string_view(bytes.constData(), size_t(bytes.size())));
}

QString importReportText(const ImportReport& report) {
  return QStringLiteral("%1 added, %2 skipped").arg(report.added).arg(report.skipped);
}

ImportReport importRules(dbDatabase& db, RuleTable table, bool remove, const std::vector<std::string>& texts,
                         const std::function<void(int)>& progress) {
  switch (table) {
    case RuleTable::to: return importInto<EmailTo>(db, remove, texts, progress);
    case RuleTable::subject: return importInto<EmailSubject>(db, remove, texts, progress);
    // This case breaks out to the EmailFrom import after the switch, which also handles any value
    // not listed here.
    case RuleTable::from: break;
  }
  return importInto<EmailFrom>(db, remove, texts, progress);
}

std::string ruleFileOf(const std::vector<RuleRow>& rows) {
  std::string file;
  // Each text ends with '\n', so an empty `rows` gives an empty string.
  for (const RuleRow& row : rows) file += lowerText(row.text.toStdString()) + "\n";
  return file;
}
