#include "commands.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QRegularExpression>


#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "databasebackup.h"
#include "check.h"
#include "datadir.h"
#include "mailoperations.h"
#include "messagetable.h"
#include "pop3client.h"
#include "ruleimport.h"
#include "ruletables.h"
#include "session.h"
#include "settings.h"
#include "tables.h"

// Replaces every C0 control character except tab, and every C1 control from 0x7F to 0x9F, with
// '?', so that text from a server or a message cannot steer the terminal; for example ESC in
// "\x1b[31m" becomes "?[31m". Printable characters, including non-Latin ones, pass unchanged.
QString terminalSafe(const QString& text) {
  QString safe = text;
  for (QChar& c : safe) {
    const char16_t u = c.unicode();
    if ((u < 0x20 && u != '\t') || (u >= 0x7F && u < 0xA0)) c = QLatin1Char('?');
  }
  return safe;
}

// Printed with a UsageError; the rule and removed lines mirror the word counts that checkCommand
// accepts.
const char* const usageText =
    "usage: postsift-cli [--data-dir DIR] [--timeout SECONDS] COMMAND ...\n"
    "  (--timeout: the longest a server may take over one reply, default 60; a session ends after 20 times that)\n"
    "  config show\n"
    "  config set NAME=VALUE...       (password=- reads the password from standard input)\n"
    "  rule add from|to|subject remove|keep TEXT\n"
    "  rule delete from|to|subject TEXT\n"
    "  rule list from|to|subject [all|remove|keep] [--search TEXT]\n"
    "  rule import from|to|subject FILE [--keep|--remove]   (one rule a line; default --remove)\n"
    "  rule export from|to|subject FILE [--keep|--remove]   (all rules unless one kind is named)\n"
    "  receive [--remove] [--json|--summary] [--skip-if-busy]\n"
    "  backup FILE                    (an existing FILE is replaced)\n"
    "  restore FILE                   (also when the database cannot be opened; refused while it is in use)\n"
    "  check                          (whether the database file is sound, without opening it)\n"
    "  removed list [--json]          (copies of removed mail, newest first)\n"
    "  removed show ID [--source]\n"
    "  removed save ID FILE           (the message as the server sent it)\n"
    "  removed delete ID\n"
    "  removed purge                  (removes the expired copies)\n"
    "  test                           (log in, count the messages, log out)\n"
    "  trust HOST:PORT SHA256 [--expired]  (accept that certificate for that server; --expired: also out of its\n"
    "                                 validity)\n";

namespace {

// The base name of the database: checkDatabase looks for this name plus ".kld" in the current
// directory, and the session and restore are given it as well.
const char* const databaseName = "Postsift";

// Never returns: every malformed argument becomes a UsageError carrying the problem, which the
// caller shows alongside usageText.
[[noreturn]] void usage(const QString& problem) { throw UsageError(problem.toStdString()); }

void print(const QString& line) { std::cout << line.toStdString() << '\n'; }

// ---------------------------------------------------------------------------------------
// Settings

enum class SettingKind { text, port, flag, security, number };

// One row of the config table: kind chooses which member pointer is used. text serves the text and
// security kinds, flag the flag kind, and number with maximum the number kind; the port kind uses
// none of them and goes to Settings::port directly.
struct SettingName {
  const char* name;
  SettingKind kind;
  std::string Settings::*text;
  bool Settings::*flag;
  int Settings::*number = nullptr;
  int maximum = 0;  // numbers: 0..maximum
};

// The order here is the order "config show" prints the settings in; the size 13 must match the
// number of entries.
const std::array<SettingName, 13> settingNames{{
    {"server", SettingKind::text, &Settings::server, nullptr},
    {"port", SettingKind::port, nullptr, nullptr},
    {"username", SettingKind::text, &Settings::username, nullptr},
    {"password", SettingKind::text, &Settings::password, nullptr},
    {"fromAdd", SettingKind::flag, nullptr, &Settings::fromAdd},
    {"toAdd", SettingKind::flag, nullptr, &Settings::toAdd},
    {"subjectAdd", SettingKind::flag, nullptr, &Settings::subjectAdd},
    {"autoRemove", SettingKind::flag, nullptr, &Settings::autoRemove},
    {"autoExecute", SettingKind::flag, nullptr, &Settings::autoExecute},
    {"emailProgram", SettingKind::text, &Settings::emailProgram, nullptr},
    {"security", SettingKind::security, &Settings::security, nullptr},
    {"removedDays", SettingKind::number, nullptr, nullptr, &Settings::removedDays, maxRemovedDays},
    {"removedMaxMB", SettingKind::number, nullptr, nullptr, &Settings::removedMaxMB, maxRemovedMB},
}};

// A linear search by exact, case-sensitive name; returns null for an unknown name, which
// parseAssignment turns into a usage error.
const SettingName* findSetting(const QString& name) {
  for (const SettingName& setting : settingNames) {
    if (name == QLatin1String(setting.name)) return &setting;
  }
  return nullptr;
}

// One NAME=VALUE of "config set", checked.
struct Assignment {
  const SettingName* setting;
  std::string text;  // text settings (UTF-8)
  uint16_t port = 0;
  bool flag = false;
  int number = 0;
};

// Splits at the first '=', so a value may itself contain '='; an index of -1 (no '=') or 0 (empty
// name) is refused. The value may be empty, which clears a text setting.
Assignment parseAssignment(const QString& word) {
  const qsizetype equals = word.indexOf(QLatin1Char('='));
  if (equals <= 0) usage(QStringLiteral("expected NAME=VALUE, not \"%1\"").arg(word));
  const QString name = word.left(equals);
  const QString value = word.mid(equals + 1);
  Assignment assignment{findSetting(name), {}, 0, false, 0};
  if (assignment.setting == nullptr) usage(QStringLiteral("no setting is called \"%1\"").arg(name));
  switch (assignment.setting->kind) {
    case SettingKind::text: assignment.text = value.toStdString(); break;
    case SettingKind::port: {
      const std::optional<uint16_t> port = parsePortText(value.toStdString());
      // parsePortText decides the valid range; the refusal repeats its standard wording and adds
      // the text that was given.
      if (!port) usage(QString::fromLatin1(badPortText) + QStringLiteral(" Not \"%1\".").arg(value));
      assignment.port = *port;
      break;
    }
    case SettingKind::security:
      if (!isSecurityChoice(value.toStdString())) usage(QStringLiteral("security must be None, STARTTLS or SSL/TLS, not \"%1\"").arg(value));
      assignment.text = value.toStdString();
      break;
    case SettingKind::flag:
      if (value != QLatin1String("true") && value != QLatin1String("false")) {
        usage(QStringLiteral("%1 must be true or false, not \"%2\"").arg(name, value));
      }
      // Only the exact lowercase words true and false are accepted; "True" or "1" were refused
      // just above.
      assignment.flag = value == QLatin1String("true");
      break;
    case SettingKind::number: {
      bool isNumber = false;
      assignment.number = value.toInt(&isNumber);
      // toInt also fails on empty or non-numeric text, which isNumber reports; the range is 0 to
      // the setting's maximum, both ends included.
      if (!isNumber || assignment.number < 0 || assignment.number > assignment.setting->maximum) {
        usage(QStringLiteral("%1 must be a number from 0 to %2, not \"%3\"")
                  .arg(name)
                  .arg(assignment.setting->maximum)
                  .arg(value));
      }
      break;
    }
  }
  return assignment;
}

// The first line of standard input, without its line end.
std::string readPasswordLine() {
  // An empty line is accepted and yields an empty password; only end of input is an error.
  std::string line;
  if (!std::getline(std::cin, line)) throw CommandError("no password on standard input");
  // Strips the CR of a CRLF line end so a password piped from a Windows-style file does not end in
  // '\r'.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Every config command needs the single settings record; a database without one is reported rather
// than given defaults.
Settings storedSettings(dbDatabase& db) {
  std::optional<Settings> settings = readSettings(db);
  if (!settings) throw CommandError("the database holds no settings record");
  return *settings;
}

void showConfig(dbDatabase& db) {
  const Settings settings = storedSettings(db);
  for (const SettingName& setting : settingNames) {
    std::string value;
    switch (setting.kind) {
      case SettingKind::text:
      case SettingKind::security:
        value = settings.*setting.text;
        // The password is masked only when set, so an empty one shows as "password=" and tells
        // that none is stored.
        if (setting.text == &Settings::password && !value.empty()) value = "********";
        break;
      case SettingKind::port: value = std::to_string(settings.port); break;
      case SettingKind::flag: value = settings.*setting.flag ? "true" : "false"; break;
      case SettingKind::number: value = std::to_string(settings.*setting.number); break;
    }
    std::cout << setting.name << '=' << value << '\n';
  }
}

// Applies the assignments in command-line order to one copy of the settings and writes it once, so
// a later NAME=VALUE of the same name wins over an earlier one.
void setConfig(dbDatabase& db, const std::vector<Assignment>& assignments) {
  Settings settings = storedSettings(db);
  for (const Assignment& assignment : assignments) {
    switch (assignment.setting->kind) {
      case SettingKind::security: settings.security = assignment.text; break;
      case SettingKind::text: {
        const bool password = assignment.setting->text == &Settings::password;
        // The warning is given for any non-empty literal password; "-" and an empty value are not
        // warned about.
        if (password && assignment.text != "-" && !assignment.text.empty()) {
          std::cerr << "postsift-cli: warning: a password given on the command line can be read by other users of "
                       "this machine (in their process list) and stays in your shell's history; give password=- "
                       "and type it on standard input instead.\n";
        }
        // "-" is read from standard input here, not while checking, so checkCommand never consumes
        // input; each password=- reads one more line.
        settings.*assignment.setting->text = password && assignment.text == "-" ? readPasswordLine() : assignment.text;
        break;
      }
      case SettingKind::port: settings.port = assignment.port; break;
      case SettingKind::flag: settings.*assignment.setting->flag = assignment.flag; break;
      case SettingKind::number: settings.*assignment.setting->number = assignment.number; break;
    }
  }
  writeSettings(db, settings);
}

// ---------------------------------------------------------------------------------------
// Rules

RuleTable parseRuleTable(const QString& word) {
  // Accepts only the lowercase words; usage throws, so falling off the end of the function cannot
  // happen.
  if (word == QLatin1String("from")) return RuleTable::from;
  if (word == QLatin1String("to")) return RuleTable::to;
  if (word == QLatin1String("subject")) return RuleTable::subject;
  usage(QStringLiteral("expected from, to or subject, not \"%1\"").arg(word));
}

// "rule list TABLE [all|remove|keep] [--search TEXT]".
struct RuleListing {
  RuleTable table;
  RuleFilter filter = RuleFilter::all;
  QString search;
};

// words[2] names the table; a filter word is recognised only right after it, at index 3, while
// --search may come anywhere after, and a repeated --search keeps the last text. For example "rule
// list to keep --search x" gives keep and "x", but "rule list to --search x keep" is refused.
RuleListing parseRuleListing(const QStringList& words) {
  RuleListing listing{parseRuleTable(words.value(2)), RuleFilter::all, {}};
  for (qsizetype i = 3; i < words.size(); ++i) {
    const QString& word = words[i];
    if (word == QLatin1String("--search")) {
      if (i + 1 >= words.size()) usage(QStringLiteral("--search needs a text"));
      listing.search = words[++i];
    } else if (i == 3 && word == QLatin1String("all")) {
      listing.filter = RuleFilter::all;
    } else if (i == 3 && word == QLatin1String("remove")) {
      listing.filter = RuleFilter::remove;
    } else if (i == 3 && word == QLatin1String("keep")) {
      listing.filter = RuleFilter::keep;
    } else {
      usage(QStringLiteral("expected all, remove, keep or --search TEXT, not \"%1\"").arg(word));
    }
  }
  return listing;
}

void listRules(dbDatabase& db, const RuleListing& listing) {
  // Each rule prints as its oid, its text and Yes or No for remove, separated by tabs.
  for (const RuleRow& rule : searchRules(db, listing.table, listing.filter, listing.search)) {
    std::cout << rule.oid << '\t' << rule.text.toStdString() << '\t' << (rule.remove ? "Yes" : "No") << '\n';
  }
}

void importRuleFile(dbDatabase& db, RuleTable table, const QString& path, bool remove) {
  // readRuleFile reads the file, importRules adds its lines with the one remove choice for all of
  // them, and the report line says how they fared.
  print(importReportText(importRules(db, table, remove, readRuleFile(path))));
}

void exportRuleFile(dbDatabase& db, RuleTable table, const QString& path, RuleFilter filter) {
  const std::vector<RuleRow> rows = searchRules(db, table, filter, QString());
  const std::string text = ruleFileOf(rows);
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
  // export leaves any earlier file at that path unchanged.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
      !file.commit()) {
    throw CommandError("cannot write " + path.toStdString());
  }
  print(QStringLiteral("%1 rules exported").arg(rows.size()));
}

// ---------------------------------------------------------------------------------------
// Receive

std::string jsonString(const QString& text) {
  std::string out = "\"";
  for (unsigned char c : text.toStdString()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Each listed row is an object with a numeric id from column 0 and the four text columns 1 to 4
// under the keys below; the three status panel texts follow as an array. Each row must hold at
// least five entries.
void printJson(const MessageTable& table) {
  std::string out = "{\"rows\":[";
  const char* keys[] = {"from", "to", "subject", "mark"};
  for (size_t i = 0; i < table.listedRows.size(); ++i) {
    const MessageTable::Row& row = table.listedRows[i];
    out += i == 0 ? "{" : ",{";
    // toInt gives 0 for a column that holds no number.
    out += "\"id\":" + std::to_string(row[0].toInt());
    for (int column = 1; column < 5; ++column) {
      out += ",\"" + std::string(keys[column - 1]) + "\":" + jsonString(row[size_t(column)]);
    }
    out += "}";
  }
  out += "],\"status\":[";
  for (size_t panel = 0; panel < 3; ++panel) out += (panel == 0 ? "" : ",") + jsonString(table.listedStatus[panel]);
  std::cout << out << "]}\n";
}

void printRows(const MessageTable& table) {
  for (const MessageTable::Row& row : table.listedRows) {
    // Each row as tab-separated columns, made terminal-safe; then the status texts, which are
    // printed unfiltered.
    print(terminalSafe(QStringList(row.begin(), row.end()).join(QLatin1Char('\t'))));
  }
  for (const QString& text : table.listedStatus) print(text);
}

enum class ReceiveOutput { rows, json, summary };

void printListing(const MessageTable& table, const MailOperations& operations, bool remove, ReceiveOutput output) {
  switch (output) {
    case ReceiveOutput::json: printJson(table); break;
    case ReceiveOutput::rows: printRows(table); break;
    case ReceiveOutput::summary: {
      // One line a run, for the journal of a timer.
      const int received = int(table.listedRows.size());
      // The messages marked for removal, less those the last remove skipped and those it left on
      // the server without a copy. For example 10 marked with 1 skipped and 2 uncopied reports 7.
      const int marked = operations.removeCount - operations.skippedByLastRemove - operations.uncopiedByLastRemove;
      print(remove ? QStringLiteral("Received %1 messages, removed %2.").arg(received).arg(marked)
                   : QStringLiteral("Received %1 messages, %2 marked for removal.").arg(received).arg(marked));
      break;
    }
  }
}

// Receives, prints what was listed, even when the receive did not finish, and fails
// when it did not or when a marked message was left on the server for want of a copy.
void receive(keldraDatabase& db, Pop3Client& mailbox, bool remove, ReceiveOutput output) {
  // The table is local so that whatever the receive managed to list can still be printed after a
  // failure.
  MessageTable table;
  MailOperations operations(db, mailbox, table);
  MailOperations::ReceiveOptions options;
  // A command-line receive never deletes or runs the email program on its own: deletion follows
  // only the --remove flag, whatever the stored autoRemove and autoExecute settings say.
  options.allowAutoRemove = false;  // deleting is asked for by --remove only
  options.forceRemove = remove;
  options.allowAutoExecute = false;
  try {
    operations.receive(options);
  } catch (const Pop3CertificateError&) {
    throw;
  } catch (const Pop3Error& error) {
    // With nothing listed there is nothing to print, so the POP3 error goes up as it is; otherwise
    // the partial listing is printed first and the error still fails the command.
    if (!table.listed) throw;
    printListing(table, operations, remove, output);
    throw CommandError(error.what());
  }
  // An empty listing without an exception is a failure too; the first message the table collected,
  // or a fixed text, becomes its error.
  if (!table.listed) throw CommandError(table.messages.value(0, QStringLiteral("nothing was received")).toStdString());
  printListing(table, operations, remove, output);
  // Messages collected during the receive go to standard error one line at a time, each with the
  // program prefix and made terminal-safe.
  for (const QString& message : table.messages) {
    for (const QString& line : message.split(QLatin1Char('\n'))) {
      std::cerr << "postsift-cli: " << terminalSafe(line).toStdString() << '\n';
    }
  }
  // Checked after printing, so the listing appears even when this makes the command fail.
  if (operations.uncopiedByLastRemove > 0) {
    throw CommandError(std::to_string(operations.uncopiedByLastRemove) + " marked message(s) were not deleted");
  }
}

// ---------------------------------------------------------------------------------------
// Removed mail

void printSafe(const QString& line) { print(terminalSafe(line)); }

// Copies are printed in the order store.list returns them; the text form shows the removal time in
// local time, while the JSON form keeps the stored time as it is.
void listRemoved(const RemovedMailStore& store, bool json) {
  const std::vector<RemovedCopy> copies = store.list();
  if (!json) {
    for (const RemovedCopy& copy : copies) {
      // The size column gets " partial" appended for a copy that holds only part of the message.
      printSafe(QStringList{copy.id, copy.removed.toLocalTime().toString(Qt::ISODate), copy.from, copy.to, copy.subject,
                            copy.mark, copy.rule, QString::number(copy.size) + (copy.partial ? QStringLiteral(" partial") : QString())}
                    .join(QLatin1Char('\t')));
    }
    return;
  }
  std::string out = "{\"removed\":[";
  for (size_t i = 0; i < copies.size(); ++i) {
    const RemovedCopy& copy = copies[i];
    out += i == 0 ? "{" : ",{";
    out += "\"id\":" + jsonString(copy.id) + ",\"date\":" + jsonString(copy.removed.toString(Qt::ISODate)) +
           ",\"from\":" + jsonString(copy.from) + ",\"to\":" + jsonString(copy.to) +
           ",\"subject\":" + jsonString(copy.subject) + ",\"mark\":" + jsonString(copy.mark) +
           ",\"rule\":" + jsonString(copy.rule) + ",\"size\":" + std::to_string(copy.size);
    // The partial key is written only when true; a reader should treat its absence as false.
    if (copy.partial) out += ",\"partial\":true";
    out += "}";
  }
  std::cout << out << "]}\n";
}

// A missing id is a command error shared by show and save.
QByteArray removedSource(const RemovedMailStore& store, const QString& id) {
  const std::optional<QByteArray> source = store.source(id);
  if (!source) throw CommandError("no removed message has the id " + id.toStdString());
  return *source;
}

void showRemoved(const RemovedMailStore& store, const QString& id, bool source) {
  // messageViewOf decides from the source flag how the bytes are presented; every header,
  // attachment name and line is made terminal-safe, and only the empty separator line is printed
  // plain.
  const MessageListPort::MessageView view = messageViewOf(removedSource(store, id), source);
  printSafe(QStringLiteral("From: ") + view.from);
  printSafe(QStringLiteral("To: ") + view.to);
  printSafe(QStringLiteral("Subject: ") + view.subject);
  for (const QString& name : view.attachments) printSafe(QStringLiteral("Attachment: ") + name);
  print(QString());
  for (const QString& line : view.lines) printSafe(line);
}

void saveRemoved(const RemovedMailStore& store, const QString& id, const QString& path) {
  const QByteArray bytes = removedSource(store, id);
  QSaveFile file(path);
  // The bytes are written exactly as stored, through QSaveFile so the target is replaced only on a
  // complete write.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    throw CommandError("cannot write " + path.toStdString());
  }
}

// checkCommand has already fixed the word counts, so words[2] holds the id wherever one is read,
// and the final branch is "purge".
void removedCommand(keldraDatabase& db, const QStringList& words, const QString& file) {
  RemovedMailStore store(removedMailDirectory(db));
  const QString& action = words[1];
  if (action == QLatin1String("list")) {
    listRemoved(store, words.contains(QLatin1String("--json")));
  } else if (action == QLatin1String("show")) {
    showRemoved(store, words[2], words.contains(QLatin1String("--source")));
  } else if (action == QLatin1String("save")) {
    saveRemoved(store, words[2], file);
  } else if (action == QLatin1String("delete")) {
    // store.remove reports false when no copy has that id, which is an error like a missing id in
    // show.
    if (!store.remove(words[2])) throw CommandError("no removed message has the id " + words[2].toStdString());
  } else {
    // purgeRemovedMail returns the number of copies it removed.
    print(QStringLiteral("%1 expired copies removed.").arg(purgeRemovedMail(db)));
  }
}

// ---------------------------------------------------------------------------------------
// Backup and restore

// The backup window's questions answered for a terminal: the command line names the
// file to write or to restore, so replacing it is what was asked for.
class TerminalBackupPort : public BackupPort {
 public:
  // Every yes-or-no question is answered yes, including whether to replace an existing file.
  bool askYesNo(const std::string&) override { return true; }
  // Messages are collected, not printed, so that a failed backup or restore can report them as one
  // error.
  void showMessage(const std::string& text) override { messages.push_back(text); }
  // Any request for a disk is answered as if the disk were ready.
  bool askForDisk(int) override { return true; }
  void showProgress(int) override {}
  void hideProgress() override {}
  void processEvents() override {}
  // The messages shown, as one line.
  std::string said() const {
    // Joins the messages with single spaces; an empty string when none was shown.
    std::string line;
    for (const std::string& message : messages) line += (line.empty() ? "" : " ") + message;
    return line;
  }
  std::vector<std::string> messages;
};

void backupTo(keldraDatabase& db, const QString& file) {
  TerminalBackupPort port;
  DatabaseBackup backup(db, port);
  // A false result carries the messages the backup gave as its reason.
  if (!backup.manualBackup(file.toStdString())) throw CommandError(port.said());
  print(QString::fromLatin1(backupCompletedText));
}

// A restore works on the file without opening it, so that it also mends a database that
// can no longer be opened; it is refused while any program has the database open.
void restoreFrom(const QString& file) {
  TerminalBackupPort port;
  // By this point runCommand has entered the data directory, so the current path is the directory
  // that holds the database.
  const std::string home = QDir::currentPath().toStdString();
  // Any result other than completed fails, with whatever the restore said.
  if (restoreClosedDatabase(file.toStdString(), databaseName, home, port) != DatabaseBackup::RestoreResult::completed) {
    throw CommandError(port.said());
  }
  print(QStringLiteral("Restore Completed."));
}

// Checks the database file as it lies on disk, without opening it.
void checkDatabase() {
  // A relative name, so the check looks in the current directory, which runCommand has made the
  // data directory.
  const std::string file = std::string(databaseName) + ".kld";
  if (!QFileInfo::exists(QString::fromStdString(file))) {
    throw CommandError("there is no database in " + QDir::currentPath().toStdString() + " yet");
  }
  const dbCheckReport report = dbCheckFile(file.c_str());
  // Every error found is printed, then the damage is reported once with the absolute path and how
  // to restore.
  for (const std::string& error : report.errors) std::cerr << "postsift-cli: " << error << '\n';
  if (!report.ok()) {
    throw CommandError(QDir::current().absoluteFilePath(QString::fromStdString(file)).toStdString() +
                       " is damaged; restore a backup with postsift-cli restore FILE");
  }
  print(QStringLiteral("%1 is sound: %2 tables, %3 records.")
            .arg(QDir::current().absoluteFilePath(QString::fromStdString(file)))
            .arg(report.tables)
            .arg(report.rows));
}

// ---------------------------------------------------------------------------------------
// Certificates and the connection test

// "HOST:PORT" and a SHA-256 fingerprint in hex (colons and case as the user likes),
// and --expired for a certificate to be trusted out of its validity.
struct TrustArguments {
  std::string host;
  int port = 0;
  std::string fingerprint;
  bool acceptExpired = false;
};

TrustArguments parseTrust(const QStringList& words) {
  // Three words, or four with --expired last; a fourth word other than --expired fails the next
  // test.
  const bool acceptExpired = words.size() == 4 && words[3] == QLatin1String("--expired");
  if (words.size() != 3 && !acceptExpired) usage(QStringLiteral("expected trust HOST:PORT SHA256 [--expired]"));
  // The last colon splits host from port, so the host may itself contain colons; colon > 0 refuses
  // a missing colon and an empty host. For example "pop.example:995" gives host "pop.example" and
  // port 995.
  const qsizetype colon = words[1].lastIndexOf(QLatin1Char(':'));
  const std::optional<uint16_t> port =
      colon > 0 ? parsePortText(words[1].mid(colon + 1).toStdString()) : std::optional<uint16_t>();
  if (!port) usage(QStringLiteral("expected HOST:PORT with a port from 1 to 65535, not \"%1\"").arg(words[1]));
  QString hex = words[2];
  // Colons are dropped and letters lowered before the test, so "AB:CD:…" with 32 pairs and 31
  // colons becomes the 64 lowercase digits that are stored.
  hex.remove(QLatin1Char(':'));
  hex = hex.toLower();
  static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
  if (!sha256.match(hex).hasMatch()) usage(QStringLiteral("expected a SHA-256 fingerprint of 64 hex digits"));
  return {words[1].left(colon).toStdString(), *port, hex.toStdString(), acceptExpired};
}

// A certificate the command line does not ask about: refused, with how to trust it
// (after a change, only once the user has made sure the new one is the server's).
[[noreturn]] void refuseCertificate(const Pop3CertificateError& certificate) {
  // The certificate's own message is followed by the full trust command with host, port and
  // readable fingerprint, plus --expired when only an expired certificate could be trusted.
  std::string message = certificate.what();
  message += std::string(certificate.changed ? " Only if you know the new certificate is the server's: "
                                             : " To trust it: ") +
             "postsift-cli trust " + certificate.host.toStdString() + ":" + std::to_string(certificate.port) + " " +
             readableFingerprint(certificate.fingerprint).toStdString() + (certificate.expired ? " --expired" : "");
  throw CommandError(message);
}

// ---------------------------------------------------------------------------------------
// Opening the database

// What start-up asks of a window, answered for a terminal: the message it would show
// becomes the command's error.
class TerminalWindow : public MainWindowPort {
 public:
  // Fixed widths for the message grid's columns; at() throws for a column outside the array.
  int columnWidth(int column) const override {
    static constexpr std::array<int, messageGridColumns> widths{1, 180, 180, 300, 50};
    return widths.at(size_t(column));
  }
  void setColumnWidth(int, int) override {}
  // Keeps only the last message shown; runCommand compares it with concurrentAccessText and
  // otherwise uses it as the error.
  void showMessage(const std::string& text) override { message = text; }
  void closeWindow() override {}
  void hideAndDisableActions() override {}
  void dailyBackup() override {}
  void exitBackup() override {}
  // There is never a connected mailbox to close, so any start-up step that asks finds nothing to
  // do.
  bool mailboxConnected() override { return false; }
  void disconnectMailbox() override {}
  std::string message;
};

}  // namespace

namespace {

// The value of option `name` at arguments[i] ("--name VALUE" or "--name=VALUE"), with i
// moved past it; nothing when arguments[i] is another option.
std::optional<QString> optionValue(const QStringList& arguments, qsizetype& i, const QString& name) {
  // "--name VALUE" moves i by two, "--name=VALUE" by one; a name at the very end without a value
  // is a usage error.
  if (arguments[i] == name) {
    if (i + 1 >= arguments.size()) usage(QStringLiteral("%1 needs a value").arg(name));
    i += 2;
    return arguments[i - 1];
  }
  // The value of "--name=" is the text after '=', which may be empty.
  if (arguments[i].startsWith(name + QLatin1Char('='))) return arguments[i++].mid(name.size() + 1);
  return std::nullopt;
}

}  // namespace

CommandLine parseCommandLine(const QStringList& arguments) {
  CommandLine command;
  qsizetype i = 0;
  // Global options are read only before the command; a "--" word after the command belongs to the
  // command and is checked there.
  while (i < arguments.size() && arguments[i].startsWith(QLatin1String("--"))) {
    if (const std::optional<QString> directory = optionValue(arguments, i, QStringLiteral("--data-dir"))) {
      command.dataDirectory = *directory;
    } else if (const std::optional<QString> seconds = optionValue(arguments, i, QStringLiteral("--timeout"))) {
      bool isNumber = false;
      command.timeoutSeconds = seconds->toInt(&isNumber);
      // The timeout must be a whole number from 1 to 3600 seconds; "--timeout=abc" and "--timeout
      // 0" are both refused.
      if (!isNumber || command.timeoutSeconds < 1 || command.timeoutSeconds > 3600) {
        usage(QStringLiteral("--timeout needs a number of seconds from 1 to 3600, not \"%1\"").arg(*seconds));
      }
    } else {
      usage(QStringLiteral("unknown option %1").arg(arguments[i]));
    }
  }
  command.words = arguments.mid(i);
  if (command.words.isEmpty()) usage(QStringLiteral("no command given"));
  // Validates the command's words here, so a malformed command fails before the data directory is
  // entered or the database opened.
  checkCommand(command.words);
  return command;
}

void checkCommand(const QStringList& words) {
  const QString verb = words.value(0);
  const QString object = words.value(1);
  if (verb == QLatin1String("config")) {
    if (object == QLatin1String("show") && words.size() == 2) return;
    if (object == QLatin1String("set") && words.size() >= 3) {
      // Each assignment is parsed only to check it; the results are thrown away and runCommand
      // parses them again.
      for (const QString& word : words.mid(2)) parseAssignment(word);
      return;
    }
    usage(QStringLiteral("expected config show or config set NAME=VALUE..."));
  }
  if (verb == QLatin1String("rule")) {
    if (object == QLatin1String("add") && words.size() == 5) {
      parseRuleTable(words[2]);
      if (words[3] != QLatin1String("remove") && words[3] != QLatin1String("keep")) {
        usage(QStringLiteral("expected remove or keep, not \"%1\"").arg(words[3]));
      }
      return;
    }
    if (object == QLatin1String("delete") && words.size() == 4) {
      parseRuleTable(words[2]);
      return;
    }
    if (object == QLatin1String("list") && words.size() >= 3) {
      parseRuleListing(words);
      return;
    }
    // Import and export take an optional fifth word, which must be --keep or --remove.
    if ((object == QLatin1String("import") || object == QLatin1String("export")) &&
        (words.size() == 4 || words.size() == 5)) {
      parseRuleTable(words[2]);
      if (words.size() == 5 && words[4] != QLatin1String("--keep") && words[4] != QLatin1String("--remove")) {
        usage(QStringLiteral("expected --keep or --remove, not \"%1\"").arg(words[4]));
      }
      return;
    }
    usage(QStringLiteral("expected rule add, rule delete or rule list with their arguments"));
  }
  if (verb == QLatin1String("backup") || verb == QLatin1String("restore")) {
    if (words.size() != 2 || words[1].isEmpty()) usage(QStringLiteral("expected %1 FILE").arg(verb));
    return;
  }
  if (verb == QLatin1String("removed")) {
    // An id must be a non-empty word that does not look like an option, so "removed show --source"
    // is refused rather than read as an id.
    const bool hasId = words.size() >= 3 && !words[2].isEmpty() && !words[2].startsWith(QLatin1String("--"));
    if ((object == QLatin1String("list") && (words.size() == 2 || (words.size() == 3 && words[2] == QLatin1String("--json")))) ||
        (object == QLatin1String("show") && hasId && (words.size() == 3 || (words.size() == 4 && words[3] == QLatin1String("--source")))) ||
        (object == QLatin1String("save") && hasId && words.size() == 4 && !words[3].isEmpty()) ||
        (object == QLatin1String("delete") && hasId && words.size() == 3) ||
        (object == QLatin1String("purge") && words.size() == 2)) {
      return;
    }
    usage(QStringLiteral("expected removed list [--json], removed show ID [--source], removed save ID FILE, "
                         "removed delete ID or removed purge"));
  }
  if ((verb == QLatin1String("test") || verb == QLatin1String("check")) && words.size() == 1) return;
  if (verb == QLatin1String("trust")) {
    parseTrust(words);
    return;
  }
  if (verb == QLatin1String("receive")) {
    // The receive options may come in any order and may repeat; runCommand gives --json precedence
    // over --summary when both appear.
    for (const QString& option : words.mid(1)) {
      static const QStringList options = {QStringLiteral("--remove"), QStringLiteral("--json"),
                                          QStringLiteral("--summary"), QStringLiteral("--skip-if-busy")};
      if (!options.contains(option)) {
        usage(QStringLiteral("unknown receive option %1").arg(option));
      }
    }
    return;
  }
  usage(QStringLiteral("unknown command \"%1\"").arg(verb));
}

void runCommand(const CommandLine& command, Pop3Client& mailbox) {
  // A file named on the command line is taken from where the command was given.
  const bool ruleFile = command.words.value(0) == QLatin1String("rule") &&
                        (command.words.value(1) == QLatin1String("import") || command.words.value(1) == QLatin1String("export"));
  const bool removedFile = command.words.value(0) == QLatin1String("removed");
  // The absolute path is taken before enterDataDirectory changes the current directory, so a
  // relative FILE means the directory the command was run from. The word read is index 3 for rule
  // import and export and for removed, index 1 otherwise; only commands that name a file use the
  // result.
  const QString file = QFileInfo(command.words.value(ruleFile || removedFile ? 3 : 1)).absoluteFilePath();
  QString error;
  if (!enterDataDirectory(&error, command.dataDirectory, QString::fromLatin1(databaseName))) {
    throw CommandError(error.toStdString());
  }
  // These two work on the file itself: they must also work on a database that can no
  // longer be opened.
  if (command.words[0] == QLatin1String("check")) return checkDatabase();
  // Restore runs before the database is opened here, so it can replace a file that would not open.
  if (command.words[0] == QLatin1String("restore")) return restoreFrom(file);

  keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
  AppSession session(db, databaseName, "postsift-cli");
  TerminalWindow terminal;
  // start fails when the session cannot be opened, for example when another program holds the
  // database; the reason is the message the terminal window kept.
  if (!session.start(terminal)) {
    // A timer's run while the window works on the database: skipped, not failed, so
    // the timer neither retries nor reports a failure; the next run comes in time.
    if (terminal.message == concurrentAccessText && command.words.contains(QLatin1String("--skip-if-busy"))) {
      // Prints a note and returns normally, so a timed run succeeds while the other program holds
      // the database.
      print(QStringLiteral("The database is open in %1; this run is skipped.")
                .arg(QString::fromStdString(AppSession::holderOf(databaseName))));
      return;
    }
    throw CommandError(terminal.message);
  }
  // Before any command, expired copies of removed mail are purged and that work is committed; then
  // leftovers of earlier backups are cleared, with the backup's questions answered silently.
  purgeRemovedMail(db);
  db.commit();
  TerminalBackupPort quiet;
  DatabaseBackup(db, quiet).removeLeftovers();

  const QStringList& words = command.words;
  try {
    if (words[0] == QLatin1String("config")) {
      if (words[1] == QLatin1String("show")) {
        showConfig(db);
      } else {
        std::vector<Assignment> assignments;
        for (const QString& word : words.mid(2)) assignments.push_back(parseAssignment(word));
        setConfig(db, assignments);
      }
    } else if (words[0] == QLatin1String("rule")) {
      const RuleTable table = parseRuleTable(words[2]);
      if (words[1] == QLatin1String("add")) {
        // addRule returns false when the table already holds that text, which becomes the table's
        // duplicate-rule message.
        if (!addRule(db, table, words[4], words[3] == QLatin1String("remove"))) {
          throw CommandError(duplicateRuleText(table).toStdString());
        }
      } else if (words[1] == QLatin1String("import")) {
        // Rules are imported as remove rules unless --keep was given, so a missing fifth word
        // means remove.
        importRuleFile(db, table, file, words.value(4) != QLatin1String("--keep"));
      } else if (words[1] == QLatin1String("export")) {
        const QString kind = words.value(4);
        // Export writes every rule unless --keep or --remove selects one kind.
        exportRuleFile(db, table, file, kind == QLatin1String("--keep")     ? RuleFilter::keep
                                        : kind == QLatin1String("--remove") ? RuleFilter::remove
                                                                            : RuleFilter::all);
      } else if (words[1] == QLatin1String("delete")) {
        // Rules are deleted by their oid, so the text is looked up first; an unknown text is an
        // error and nothing changes.
        const std::optional<uint32_t> rule = findRule(db, table, words[3]);
        if (!rule) throw CommandError("no such rule: " + words[3].toStdString());
        deleteRule(db, table, *rule);
      } else {
        listRules(db, parseRuleListing(words));
      }
    } else if (words[0] == QLatin1String("removed")) {
      removedCommand(db, words, file);
    } else if (words[0] == QLatin1String("backup")) {
      backupTo(db, file);
    } else if (words[0] == QLatin1String("trust")) {
      const TrustArguments trust = parseTrust(words);
      trustFingerprint(db, trust.host, trust.port, trust.fingerprint, trust.acceptExpired);
    } else if (words[0] == QLatin1String("test")) {
      MessageTable table;
      MailOperations operations(db, mailbox, table);
      // The test uses the same mailbox client as a receive and prints the result text it returns.
      print(operations.testConnection());
    } else {
      // The last branch is receive, the only verb checkCommand leaves for it.
      const ReceiveOutput output = words.contains(QLatin1String("--json"))      ? ReceiveOutput::json
                                   : words.contains(QLatin1String("--summary")) ? ReceiveOutput::summary
                                                                                : ReceiveOutput::rows;
      receive(db, mailbox, words.contains(QLatin1String("--remove")), output);
    }
  } catch (const RuleFileError& error) {
    // Each failure rolls back whatever the command changed and closes the database before the
    // error leaves, so no half-done work is committed.
    db.rollback();
    db.close();
    throw CommandError(error.what());
  } catch (const Pop3CertificateError& certificate) {
    db.rollback();
    db.close();
    // refuseCertificate throws the CommandError that names the trust command to run.
    refuseCertificate(certificate);
  } catch (...) {
    // Other exceptions, usage and command errors among them, are rethrown unchanged after the same
    // rollback, which is skipped when the database is already closed.
    if (db.isOpen()) {
      db.rollback();
      db.close();
    }
    throw;
  }
  if (db.isOpen()) {  // a restore closes it
    // Only a command that finished gets its changes committed.
    db.commit();
    db.close();
  }
}
