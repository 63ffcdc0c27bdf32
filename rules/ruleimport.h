// Rule lists as plain text files, for importing block lists and exporting rules: UTF-8,
// one rule text a line. Lines that are blank or start with '#' are ignored; every text
// is trimmed (characters 0..32) and lower-cased as the program stores rules.
#pragma once

#include <QString>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ruletables.h"

// A rule file that cannot be read: the message names the line.
class RuleFileError : public std::runtime_error {
 public:
  RuleFileError(const std::string& message, int line) : std::runtime_error(message), line(line) {}
  int line;
};

// The rule texts of a file's bytes, in file order (duplicates kept). Throws
// RuleFileError for a line that is not valid UTF-8 or holds a NUL byte (a rule text
// cannot: stored, it would end at the NUL).
std::vector<std::string> parseRuleFile(std::string_view bytes);

// Rule files larger than this are refused unread: a block list of a million addresses
// is a few tens of megabytes.
inline constexpr qint64 maxRuleFileBytes = qint64(256) << 20;

// The rule texts of the file at `path`, read up to maxRuleFileBytes (a device such as
// /dev/zero or a larger file is refused). Throws RuleFileError.
std::vector<std::string> readRuleFile(const QString& path);

struct ImportReport {
  int added = 0;
  int skipped = 0;  // already in the table, or a repeat within the file
};
// "N added, M skipped"
QString importReportText(const ImportReport& report);

// Adds `texts` as rules of one kind to `table`, skipping texts the table has (of either
// kind) and repeats. `progress` is called now and then with the count done. Everything
// happens in the caller's transaction: the caller commits, or rolls back to add nothing.
ImportReport importRules(dbDatabase& db, RuleTable table, bool remove, const std::vector<std::string>& texts,
                         const std::function<void(int done)>& progress = {});

// The file of `rows`: their texts lower-cased, one a line.
std::string ruleFileOf(const std::vector<RuleRow>& rows);
