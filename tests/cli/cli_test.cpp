// postsift-cli run as a child process: settings, rules, receive against Dovecot compared
// with the window's grid, exit statuses, signals, and sharing one database with the
// window.
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>

#include "mailserver.h"
#include "databasebackup.h"
#include "filterform.h"
#include "mainform.h"
#include "messagegrid.h"
#include "samplemail.h"
#include "tables.h"
#include "yesnoform.h"

using testsupport::mailMessage;
using Fault = testsupport::ScriptedPop3Server::Fault;

namespace {

// Outcome of one child run, filled in by finish; exitCode stays -1 whenever the child did not exit
// normally, so a crash or a kill never matches a real status such as 0, 1 or 2.
struct Result {
  int exitCode = -1;
  QString out;
  QString err;
};

// Starts the program named by the POSTSIFT_CLI build macro with "--data-dir <dataDir>" placed
// before the given arguments, so every command runs against that directory. The caller owns the
// returned QProcess and must pass it to finish, which deletes it; startCli does not wait for the
// start or check it.
QProcess* startCli(const QString& dataDir, const QStringList& arguments) {
  auto* process = new QProcess;
  process->setProgram(QStringLiteral(POSTSIFT_CLI));
  process->setArguments(QStringList{QStringLiteral("--data-dir"), dataDir} + arguments);
  process->start();
  return process;
}

// Writes any input to the child's standard input and then closes that channel, so a child reading
// a password from standard input sees end of file instead of waiting. A child still running after
// 60 seconds is killed and reaped; its exit then reads as -1, not as the child's status code.
Result finish(QProcess* process, const QByteArray& input = {}) {
  if (!input.isEmpty()) process->write(input);
  process->closeWriteChannel();
  Result result;
  if (!process->waitForFinished(60000)) {
    process->kill();
    process->waitForFinished();
  }
  // exitCode() is only meaningful after a normal exit, so a child ended by a signal it did not
  // handle is mapped to -1 here.
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.out = QString::fromUtf8(process->readAllStandardOutput());
  result.err = QString::fromUtf8(process->readAllStandardError());
  delete process;
  return result;
}

// Runs one command to completion: start, feed input, wait, collect, delete.
Result cli(const QString& dataDir, const QStringList& arguments, const QByteArray& input = {}) {
  return finish(startCli(dataDir, arguments), input);
}

}  // namespace

// Each slot runs postsift-cli as a separate process against its own data directory and checks the
// exact exit code and output. Several slots also open the same database inside this process,
// through the window or the rule editor, to compare results or to contend for the database file.
class CliTest : public QObject {
  Q_OBJECT

 private:
  // Holds every data directory, rule file and archive the tests create; all of it is removed along
  // with the QTemporaryDir.
  QTemporaryDir root;
  // One Dovecot server shared by the slots that need real POP3; each of those slots sets its own
  // messages first. Slots that need faults start a ScriptedPop3Server of their own instead.
  std::unique_ptr<testsupport::DovecotServer> dovecot;
  // Counter behind newDataDir, so no two slots share a database.
  int dirs = 0;

  // Returns a path that does not exist yet; the command line creates the directory on its first
  // run, as the "fresh/data" check shows for a nested path.
  QString newDataDir() { return root.filePath(QStringLiteral("data%1").arg(dirs++)); }

  // Points the database in `dataDir` at `port` with the test account.
  static void configure(const QString& dataDir, uint16_t port, const QStringList& more = {}) {
    // "password=-" is given together with "secret\n" written to standard input, which keeps the
    // password off the argument list; failuresExitOneWithOneLine shows that a literal password
    // draws a warning pointing to password=-. The extra settings in `more` are applied in the same
    // run.
    const Result set = cli(dataDir, QStringList{"config", "set", "server=127.0.0.1", QStringLiteral("port=%1").arg(port),
                                                "username=filter", "password=-", "security=None"} + more,
                           "secret\n");
    QCOMPARE(set.exitCode, 0);
  }

 private slots:
  // QTemporaryDir can fail to create its directory, and every later path depends on it.
  void initTestCase() {
    QVERIFY(root.isValid());
    dovecot = std::make_unique<testsupport::DovecotServer>();
  }
  // Stops the shared server before the temporary directory goes away.
  void cleanupTestCase() { dovecot.reset(); }

  // A fresh directory shows the built-in defaults; this first run also creates the directory and
  // the database, which the permission checks after it inspect.
  void settingsAndRules() {
    const QString dir = newDataDir();
    Result shown = cli(dir, {"config", "show"});
    QCOMPARE(shown.exitCode, 0);
    // The whole text is compared, so adding, renaming or reordering a setting breaks this test.
    QCOMPARE(shown.out, QStringLiteral("server=\nport=110\nusername=\npassword=\nfromAdd=true\ntoAdd=true\n"
                                       "subjectAdd=false\nautoRemove=false\nautoExecute=false\n"
                                       "emailProgram=/usr/bin/thunderbird\nsecurity=STARTTLS\nremovedDays=30\n"
                                       "removedMaxMB=25\n"));
    // The directory and the database hold a password: owner only.
    QCOMPARE(QFileInfo(dir).permissions() & 0x0777, QFileDevice::Permissions(0x0700));
    // The 0x0777 mask keeps the current-user, group and other bits of Qt's permission flags and
    // drops the owner bits; 0x0700 means read, write and execute for the user only, and 0x0600
    // read and write only.
    QCOMPARE(QFile::permissions(dir + "/Postsift.kld") & 0x0777, QFileDevice::Permissions(0x0600));

    // A directory and file left more open by an earlier version are tightened.
    QVERIFY(QFile::setPermissions(dir, QFileDevice::Permissions(0x7755)));
    // 0x7755 and 0x6644 open both paths to group and other again; the next run, even a read-only
    // "config show", must close them back to 0x0700 and 0x0600.
    QVERIFY(QFile::setPermissions(dir + "/Postsift.kld", QFileDevice::Permissions(0x6644)));
    QCOMPARE(cli(dir, {"config", "show"}).exitCode, 0);
    QCOMPARE(QFileInfo(dir).permissions() & 0x0777, QFileDevice::Permissions(0x0700));
    QCOMPARE(QFile::permissions(dir + "/Postsift.kld") & 0x0777, QFileDevice::Permissions(0x0600));

    configure(dir, 40000, {"autoRemove=true"});
    shown = cli(dir, {"config", "show"});
    // The stored password is masked as eight asterisks in the listing.
    QVERIFY(shown.out.contains("server=127.0.0.1\nport=40000\nusername=filter\npassword=********\n"));
    QVERIFY(shown.out.contains("autoRemove=true\n"));

    QCOMPARE(cli(dir, {"rule", "add", "from", "remove", "Spam@Example.COM"}).exitCode, 0);
    QCOMPARE(cli(dir, {"rule", "add", "subject", "keep", "ÜNÏCODE"}).exitCode, 0);
    // The duplicate check ignores both the case and the kind: the same address given as "keep" is
    // refused with exit status 1 and a one-line message.
    const Result duplicate = cli(dir, {"rule", "add", "from", "keep", "spam@example.com"});
    QCOMPARE(duplicate.exitCode, 1);
    QCOMPARE(duplicate.err, QStringLiteral("postsift-cli: This email has been added already.\n"));
    // Folding to lower case also covers non-ASCII letters, so "ünïcode" collides with "ÜNÏCODE".
    QCOMPARE(cli(dir, {"rule", "add", "subject", "remove", "ünïcode"}).err,
             QStringLiteral("postsift-cli: This subject has been added already.\n"));

    const Result from = cli(dir, {"rule", "list", "from"});
    QCOMPARE(from.exitCode, 0);
    // Listed lines end with "<text>\t<Yes|No>"; Yes is a remove rule and No a keep rule, as 133
    // shows for the subject added with "keep".
    QVERIFY2(from.out.endsWith("\tspam@example.com\tYes\n"), qPrintable(from.out));
    // Filtering by kind: the only subject rule is a keep rule, so asking for remove rules prints
    // nothing at all.
    QCOMPARE(cli(dir, {"rule", "list", "subject", "remove"}).out, QString());
    QVERIFY(cli(dir, {"rule", "list", "subject", "keep"}).out.endsWith("\tünïcode\tNo\n"));

    // Deleting matches case-insensitively; the second delete at 137 finds nothing and exits 1.
    QCOMPARE(cli(dir, {"rule", "delete", "from", "SPAM@example.com"}).exitCode, 0);
    QCOMPARE(cli(dir, {"rule", "list", "from", "all"}).out, QString());
    QCOMPARE(cli(dir, {"rule", "delete", "from", "spam@example.com"}).exitCode, 1);
  }

  void ruleFilesImportAndExport() {
    const QString dir = newDataDir();
    const QString list = root.filePath(QStringLiteral("blocklist.txt"));
    QFile file(list);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Worked count for 149: the "#" line and the blank line are not rules; Casino.Example,
    // bulk.example and Ünïcode.example are added; casino.example repeats the first one after
    // folding and is skipped. That gives 3 added and 1 skipped, with mixed CRLF and LF line
    // endings.
    file.write("# domains\r\nCasino.Example\r\nbulk.example\ncasino.example\n\nÜnïcode.example\n");
    file.close();
    Result imported = cli(dir, {"rule", "import", "from", list});
    QCOMPARE(imported.exitCode, 0);
    QCOMPARE(imported.out, QStringLiteral("3 added, 1 skipped\n"));
    // Reimporting as keep skips all four entries, the earlier duplicate included, because an
    // existing text counts as a duplicate whatever its kind.
    QCOMPARE(cli(dir, {"rule", "import", "from", list, "--keep"}).out, QStringLiteral("0 added, 4 skipped\n"));

    const QString exported = root.filePath(QStringLiteral("exported.txt"));
    // Exports the three remove rules, which the plain import at 147 created, to a file that is
    // then read back into another database.
    QCOMPARE(cli(dir, {"rule", "export", "from", exported, "--remove"}).out, QStringLiteral("3 rules exported\n"));
    const QString other = newDataDir();
    // A file exported from the "from" table imports into the "to" table of a different database,
    // here as keep rules.
    QCOMPARE(cli(other, {"rule", "import", "to", exported, "--keep"}).out, QStringLiteral("3 added, 0 skipped\n"));
    QCOMPARE(cli(other, {"rule", "list", "to", "keep"}).out.count('\n'), 3);

    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("fine.example\nbad\xc3\n");
    file.close();
    const Result refused = cli(other, {"rule", "import", "subject", list});
    QCOMPARE(refused.exitCode, 1);
    QCOMPARE(refused.err, QStringLiteral("postsift-cli: Line 2 is not valid UTF-8; nothing was imported.\n"));
    QCOMPARE(cli(other, {"rule", "list", "subject"}).out, QString());
    // "--all" is not an import option, so this is a usage error with status 2.
    QCOMPARE(cli(other, {"rule", "import", "subject", list, "--all"}).exitCode, 2);
  }

  // "rule list --search" lists what the rule editor's text search lists.
  void searchListsWhatTheEditorLists() {
    const QString dir = newDataDir();
    // The texts hold percent, underscore, backslash and an apostrophe, and "a_b" sits beside
    // "axb", so any difference in how the command line and the editor treat those characters in a
    // search yields different lists.
    for (const char* text : {"50% off", "it's a deal", "c:\\mail", "a_b", "axb", "plain"}) {
      QCOMPARE(cli(dir, {"rule", "add", "subject", "remove", text}).exitCode, 0);
    }
    for (const QString& search : {QStringLiteral("a_b"), QStringLiteral(" 0% "), QStringLiteral("\\"),
                                  QStringLiteral("it's"), QStringLiteral("%")}) {
      const Result listed = cli(dir, {"rule", "list", "subject", "keep", "--search", search});
      QCOMPARE(listed.exitCode, 0);
      QStringList texts;
      // Keeps the second tab-separated field of each line, which is the rule text.
      for (const QString& line : listed.out.split('\n', Qt::SkipEmptyParts)) texts << line.section('\t', 1, 1);

      // Opening the same file in this process works only because the child has already exited; db
      // is closed at 194 before the next loop turn starts another child.
      keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
      QVERIFY(db.open("Postsift", qPrintable(dir + "/Postsift.kld")));
      {
        TFilterForm editor(db);
        editor.ruleTable = RuleTable::subject;
        editor.option->setCurrentIndex(2);  // "Keep": a search text lists both kinds
        editor.text->setText(search);
        editor.searchButtonClick();
        QStringList shown;
        for (const RuleRow& row : editor.rows()) shown << row.text;
        QCOMPARE(texts, shown);
        // An empty result on both sides would compare equal, so every search must find at least
        // one rule.
        QVERIFY(!texts.isEmpty());
      }
      db.close();
    }
  }

  // The default remove kind makes "spam.example" list with Yes after the restore.
  void backupAndRestoreForScripts() {
    const QString dir = newDataDir();
    QCOMPARE(cli(dir, {"rule", "add", "from", "remove", "spam.example"}).exitCode, 0);
    const QString archive = root.filePath(QStringLiteral("scripted.qbk"));
    Result saved = cli(dir, {"backup", archive});
    QCOMPARE(saved.exitCode, 0);
    QCOMPARE(saved.out, QStringLiteral("Backup Completed.\n"));
    // A second backup over an existing archive succeeds and replaces it without asking.
    QCOMPARE(cli(dir, {"backup", archive}).exitCode, 0);  // replaced: the command names the file
    // This rule is added after the backup, so the restore must drop it: 212 expects exactly one
    // from-rule line.
    QCOMPARE(cli(dir, {"rule", "add", "from", "remove", "later.example"}).exitCode, 0);

    const Result restored = cli(dir, {"restore", archive});
    QCOMPARE(restored.exitCode, 0);
    QCOMPARE(restored.out, QStringLiteral("Restore Completed.\n"));
    QVERIFY(cli(dir, {"rule", "list", "from"}).out.endsWith("\tspam.example\tYes\n"));
    QCOMPARE(cli(dir, {"rule", "list", "from"}).out.count('\n'), 1);

    // A missing archive fails with status 1 and the window's message text.
    const Result missing = cli(dir, {"restore", root.filePath(QStringLiteral("none.qbk"))});
    QCOMPARE(missing.exitCode, 1);
    QCOMPARE(missing.err, QStringLiteral("postsift-cli: The filename does not exist.\n"));
    // A backup without a file name is a usage error.
    QCOMPARE(cli(dir, {"backup"}).exitCode, 2);

    // A backup onto the database itself is refused.
    const Result over = cli(dir, {"backup", dir + "/Postsift.kld"});
    QCOMPARE(over.exitCode, 1);
    QVERIFY2(over.err.contains("cannot be written over the database itself"), qPrintable(over.err));
    // The refused backup left the database usable.
    QCOMPARE(cli(dir, {"check"}).exitCode, 0);

    // The recovery the manual gives: a database that no longer opens is checked and
    // restored from the command line.
    QFile database(dir + "/Postsift.kld");
    QVERIFY(database.open(QIODevice::ReadWrite));
    // Overwrites the first 4096 bytes of the file with 'x' so it no longer opens.
    database.write(QByteArray(4096, 'x'));  // the header page
    database.close();
    const Result broken = cli(dir, {"rule", "list", "from"});
    QCOMPARE(broken.exitCode, 1);
    // endsWith is used because the failure may be preceded by other lines on standard error.
    QVERIFY2(broken.err.endsWith("postsift-cli: Fail to open the database.\n"), qPrintable(broken.err));
    const Result damaged = cli(dir, {"check"});
    QCOMPARE(damaged.exitCode, 1);
    QVERIFY2(damaged.err.contains("is damaged; restore a backup"), qPrintable(damaged.err));
    // Restore succeeds on a database that can no longer be opened.
    QCOMPARE(cli(dir, {"restore", archive}).out, QStringLiteral("Restore Completed.\n"));
    const Result sound = cli(dir, {"check"});
    QCOMPARE(sound.exitCode, 0);
    QVERIFY2(sound.out.contains("is sound"), qPrintable(sound.out));
    QVERIFY(cli(dir, {"rule", "list", "from"}).out.endsWith("\tspam.example\tYes\n"));
  }

  // The command line never asks about a certificate: it refuses and says how to trust
  // it, and "trust" stores the fingerprint.
  void certificatesAreTrustedExplicitly() {
    // Self-signed server certificate, so the TLS handshake cannot pass without an explicit trust
    // entry.
    testsupport::TestCertificates certificates;
    testsupport::DovecotServer server(certificates.server("selfsigned"));
    const QString dir = newDataDir();
    // Points at the server's TLS port with SSL/TLS.
    configure(dir, server.tlsPort(), {"security=SSL/TLS"});
    const Result refused = cli(dir, {"test"});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("self-signed"), qPrintable(refused.err));
    const QString hint = QStringLiteral("postsift-cli trust 127.0.0.1:%1 ").arg(server.tlsPort());
    const qsizetype at = refused.err.indexOf(hint);
    QVERIFY2(at >= 0, qPrintable(refused.err));
    const QString fingerprint = refused.err.mid(at + hint.size()).trimmed();
    // 32 bytes give 64 hex digits plus 31 colons between them, so 64 + 31 = 95 characters.
    QCOMPARE(fingerprint.size(), 95);  // 32 bytes as "AB:" pairs

    // Trusts that host and port with that fingerprint; the next test run then logs in.
    QCOMPARE(cli(dir, {"trust", QStringLiteral("127.0.0.1:%1").arg(server.tlsPort()), fingerprint}).exitCode, 0);
    const Result tested = cli(dir, {"test"});
    QCOMPARE(tested.exitCode, 0);
    QCOMPARE(tested.out, QStringLiteral("Login succeeded: 0 messages waiting.\n"));

    // Each of these is a usage error with status 2: a host without a port, a fingerprint that is
    // not in pair form, and "TLS", which is not an accepted security value.
    QCOMPARE(cli(dir, {"trust", "127.0.0.1", fingerprint}).exitCode, 2);
    QCOMPARE(cli(dir, {"trust", "127.0.0.1:995", "abcd"}).exitCode, 2);
    QCOMPARE(cli(dir, {"config", "set", "security=TLS"}).exitCode, 2);
    // A new, unconfigured directory fails with status 1, not 2.
    const Result unreachable = cli(newDataDir(), {"test"});
    QCOMPARE(unreachable.exitCode, 1);
  }

  // Each row must be rejected before any database work: 301 checks that no database file was even
  // created.
  void usageErrorsExitTwoAndChangeNothing_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no command") << QStringList{};
    QTest::newRow("unknown command") << QStringList{"fetch"};
    QTest::newRow("unknown option") << QStringList{"--verbose", "config", "show"};
    QTest::newRow("config without verb") << QStringList{"config"};
    QTest::newRow("unknown setting") << QStringList{"config", "set", "colour=blue"};
    QTest::newRow("no value") << QStringList{"config", "set", "server"};
    QTest::newRow("port zero") << QStringList{"config", "set", "port=0"};
    QTest::newRow("port too big") << QStringList{"config", "set", "port=65536"};
    QTest::newRow("port not a number") << QStringList{"config", "set", "port=abc"};
    QTest::newRow("flag not a boolean") << QStringList{"config", "set", "autoRemove=yes"};
    // One invalid value rejects the whole command, so the valid server setting is not stored
    // either.
    QTest::newRow("one bad among good") << QStringList{"config", "set", "server=x.example", "toAdd=maybe"};
    QTest::newRow("rule table") << QStringList{"rule", "add", "cc", "remove", "x"};
    QTest::newRow("rule kind") << QStringList{"rule", "add", "from", "drop", "x"};
    QTest::newRow("rule without text") << QStringList{"rule", "add", "from", "remove"};
    QTest::newRow("list kind") << QStringList{"rule", "list", "to", "some"};
    QTest::newRow("search without text") << QStringList{"rule", "list", "to", "--search"};
    QTest::newRow("receive option") << QStringList{"receive", "--all"};
    QTest::newRow("removed without verb") << QStringList{"removed"};
    QTest::newRow("removed save without file") << QStringList{"removed", "save", "x"};
    QTest::newRow("removed days not a number") << QStringList{"config", "set", "removedDays=ten"};
  }
  // Runs each row against a fresh directory and expects status 2 with the usage text on standard
  // error.
  void usageErrorsExitTwoAndChangeNothing() {
    QFETCH(QStringList, arguments);
    const QString dir = newDataDir();
    const Result result = cli(dir, arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.err.contains("usage: postsift-cli"));
    QVERIFY(!QFileInfo::exists(dir + "/Postsift.kld"));
  }

  // The command line lists and marks exactly what the window's F2 shows, and deletes
  // only when asked with --remove, whatever autoRemove says.
  void receiveMatchesTheWindowAndDeletesOnlyWithRemove() {
    // The messages cover an empty sender, an encoded-word subject, and a subject holding a quote
    // and a tab, so the JSON escaping and the plain tab-separated output are both exercised.
    dovecot->setMessages({mailMessage("Alice <alice@friends.example>", "me@home.example", "Lunch"),
                          mailMessage("shop@spam.example", "me@home.example", "=?UTF-8?B?5YWN6LK7?= offer"),
                          mailMessage("", "me@home.example", "No sender"),
                          mailMessage("news@lists.example", "list@lists.example", "Weekly \"news\"\tdigest")});
    const QString dir = newDataDir();
    // autoRemove and autoExecute are both on to show they do not trigger deletion; emailProgram is
    // /bin/true, a program that exits at once.
    configure(dir, dovecot->port(), {"autoRemove=true", "autoExecute=true", "emailProgram=/bin/true"});
    QCOMPARE(cli(dir, {"rule", "add", "from", "remove", "spam.example"}).exitCode, 0);
    QCOMPARE(cli(dir, {"rule", "add", "to", "remove", "list@lists"}).exitCode, 0);

    const Result json = cli(dir, {"receive", "--json"});
    QCOMPARE(json.exitCode, 0);
    // Even with autoRemove=true, the server still holds all four messages.
    QCOMPARE(dovecot->messages().size(), size_t(4));  // nothing deleted without --remove
    const QJsonObject listed = QJsonDocument::fromJson(json.out.toUtf8()).object();
    // The status array carries the same three lines as the window's status text; 3 of the 4
    // messages are marked.
    QCOMPARE(listed.value("status").toArray(),
             (QJsonArray{"Message received: 4", "To be removed: 3", "Remained message: 1"}));
    const QJsonArray rows = listed.value("rows").toArray();
    QCOMPARE(rows.size(), 4);

    // The window on a database of its own with the same settings and rules.
    const QString windowDir = newDataDir();
    QVERIFY(QDir().mkpath(windowDir));
    // The window opens its database in the current directory; the concurrency slot relies on this
    // when it runs the command line on the same directory.
    QVERIFY(QDir::setCurrent(windowDir));
    {
      keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
      TMainForm form(db);
      form.show();
      // Waits until the window's startup has reached running, which takes at least one pass of the
      // event loop.
      QVERIFY(QTest::qWaitFor([&] { return form.startupState() == TMainForm::StartupState::running; }, 10000));
      {
        // The window's database is new, so it gets the same server, account and security settings
        // as the command line directly through the Config cursor; the update is made permanent by
        // the commit at 346, before the receive runs.
        keldraCursor<Config> config(dbCursorForUpdate, &db);
        QCOMPARE(selectConfig(config), 1u);
        config->server = "127.0.0.1";
        config->port = int16_t(dovecot->port());
        config->username = "filter";
        config->password = "secret";
        config->security = "None";
        config.update();
      }
      insertRule<EmailFrom>(db, "spam.example", true);
      insertRule<EmailTo>(db, "list@lists", true);
      db.commit();
      form.receiveAction->trigger();
      // Row 0 of the grid is the header, so the grid has one more row than the JSON and grid row r
      // matches rows[r - 1].
      QCOMPARE(form.grid->rowCount(), rows.size() + 1);
      for (int row = 1; row < form.grid->rowCount(); ++row) {
        const QJsonObject line = rows[row - 1].toObject();
        // Columns 0 to 4 are id, from, to, subject and mark; each is compared with the JSON value
        // of the same message.
        QCOMPARE(QString::number(line.value("id").toInt()), form.grid->cell(0, row));
        QCOMPARE(line.value("from").toString(), form.grid->cell(1, row));
        QCOMPARE(line.value("to").toString(), form.grid->cell(2, row));
        QCOMPARE(line.value("subject").toString(), form.grid->cell(3, row));
        QCOMPARE(line.value("mark").toString(), form.grid->cell(4, row));
      }
      // Row 2 is the second message; the window shows its encoded-word subject decoded.
      QCOMPARE(form.grid->cell(3, 2), QStringLiteral("免費 offer"));
      form.close();
      db.close();
    }
    // The window's receive deleted nothing either.
    QCOMPARE(dovecot->messages().size(), size_t(4));

    // --summary replaces the row listing with one line of counts.
    QCOMPARE(cli(dir, {"receive", "--summary"}).out, QStringLiteral("Received 4 messages, 3 marked for removal.\n"));
    const Result plain = cli(dir, {"receive", "--remove"});
    QCOMPARE(plain.exitCode, 0);
    // Plain lines are id, from, to, subject and mark separated by tabs; the sender is printed as
    // the bare address, and a kept message has an empty mark.
    QVERIFY2(plain.out.startsWith("1\talice@friends.example\tme@home.example\tLunch\t\n"), qPrintable(plain.out));
    QVERIFY(plain.out.endsWith("Message received: 4\nTo be removed: 3\nRemained message: 1\n"));
    const auto left = dovecot->messages();
    // With --remove the three marked messages are deleted and only "Lunch" is left.
    QCOMPARE(left.size(), size_t(1));
    QVERIFY(left[0].find("Subject: Lunch") != std::string::npos);
  }

  // Only a directory Postsift made, or one that holds its database, is made private: a
  // shared directory or one behind a symbolic link is refused and left as it is.
  void aDirectoryOthersUseIsNeverMadePrivate() {
    const QString shared = root.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(shared));
    // 01777 is world-writable with the sticky bit, the same mode as a shared temporary directory.
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
    const Result refused = cli(shared, {"config", "show"});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("can be read or written by other users"), qPrintable(refused.err));
    // The refused directory keeps its open mode, and no database is created in it.
    QCOMPARE(QFileInfo(shared).permissions() & 0x0777, QFileDevice::Permissions(0x0777));
    QVERIFY(!QFileInfo::exists(shared + "/Postsift.kld"));

    const QString target = root.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(0x7755)));
    // A link to a directory that is open to others: running through the link is refused, and the
    // target keeps its 0755 mode.
    QVERIFY(QFile::link(target, root.filePath(QStringLiteral("link"))));
    QCOMPARE(cli(root.filePath(QStringLiteral("link")), {"config", "show"}).exitCode, 1);
    QCOMPARE(QFileInfo(target).permissions() & 0x0777, QFileDevice::Permissions(0x0755));

    // A nested path that does not exist is created with mode 0700.
    const QString fresh = root.filePath(QStringLiteral("fresh/data"));
    QCOMPARE(cli(fresh, {"config", "show"}).exitCode, 0);
    QCOMPARE(QFileInfo(fresh).permissions() & 0x0777, QFileDevice::Permissions(0x0700));
  }

  // A receive that did not finish prints the rows it listed, removes only the marked
  // ones among them when asked, and exits 1.
  void anUnfinishedReceivePrintsWhatItListedAndFails() {
    testsupport::ScriptedPop3Server server({mailMessage("a@spam.example", "me@home.example", "One"),
                                            mailMessage("b@spam.example", "me@home.example", "Two"),
                                            mailMessage("c@spam.example", "me@home.example", "Three")});
    // The connection is dropped as soon as the second TOP arrives, so only message 1 has been
    // listed when the receive stops.
    server.setFaultHook([](const std::string& line) { return line == "TOP 2 0" ? Fault::dropAtOnce() : Fault{}; });
    const QString dir = newDataDir();
    configure(dir, server.port());
    QCOMPARE(cli(dir, {"rule", "add", "from", "remove", "spam.example"}).exitCode, 0);
    const Result result = cli(dir, {"receive", "--remove"});
    QCOMPARE(result.exitCode, 1);
    // The single listed row is printed with its "From" mark, and the status line notes the stop
    // after 1 of 3.
    QCOMPARE(result.out, QStringLiteral("1\ta@spam.example\tme@home.example\tOne\tFrom\nMessage received: 1\n"
                                        "To be removed: 1\nRemained message: 0 (the receive stopped after 1 of 3 emails)\n"));
    QVERIFY2(result.err.contains("closed the connection"), qPrintable(result.err));
    // Waits for the server to finish with the connection before counting what it still holds.
    QVERIFY(server.waitIdle());
    const auto left = server.messages();
    // Only message One, the one that was listed and marked, is gone; Two and Three remain.
    QCOMPARE(left.size(), size_t(2));
    QVERIFY(left[0].find("Subject: Two") != std::string::npos);
  }

  // Every removed message is kept, listed, shown, saved byte for byte, deleted and
  // purged from the command line.
  void removedMailCommands() {
    // The body starts a line with a dot and holds 8-bit UTF-8 bytes, so the kept copy must survive
    // POP3 dot handling and non-ASCII data unchanged.
    const std::string spam = mailMessage("shop@spam.example", "me@home.example", "Cheap =?UTF-8?B?5YWN6LK7?=",
                                         ".a line with a leading dot\r\n8-bit \xe2\x82\xac\r\n");
    dovecot->setMessages({spam, mailMessage("a@friends.example", "me@home.example", "Lunch")});
    const QString dir = newDataDir();
    // Sets the keep limits of the removed-mail store; the negative day count and the non-numeric
    // size after it are usage errors.
    configure(dir, dovecot->port(), {"removedDays=7", "removedMaxMB=10"});
    QVERIFY(cli(dir, {"config", "show"}).out.endsWith("removedDays=7\nremovedMaxMB=10\n"));
    QCOMPARE(cli(dir, {"config", "set", "removedDays=-1"}).exitCode, 2);
    QCOMPARE(cli(dir, {"config", "set", "removedMaxMB=lots"}).exitCode, 2);
    QCOMPARE(cli(dir, {"rule", "add", "from", "remove", "spam.example"}).exitCode, 0);
    QCOMPARE(cli(dir, {"receive", "--remove"}).exitCode, 0);
    QCOMPARE(dovecot->messages().size(), size_t(1));

    const Result json = cli(dir, {"removed", "list", "--json"});
    QCOMPARE(json.exitCode, 0);
    const QJsonArray copies = QJsonDocument::fromJson(json.out.toUtf8()).object().value("removed").toArray();
    QCOMPARE(copies.size(), 1);
    const QJsonObject copy = copies[0].toObject();
    // QJsonObject returns keys in sorted order, so this compares the exact set of fields.
    QCOMPARE(copy.keys(), (QStringList{"date", "from", "id", "mark", "rule", "size", "subject", "to"}));
    const QString id = copy.value("id").toString();
    QCOMPARE(copy.value("from").toString(), QStringLiteral("shop@spam.example"));
    QCOMPARE(copy.value("to").toString(), QStringLiteral("me@home.example"));
    QCOMPARE(copy.value("subject").toString(), QStringLiteral("Cheap 免費"));
    QCOMPARE(copy.value("mark").toString(), QStringLiteral("From"));
    QCOMPARE(copy.value("rule").toString(), QStringLiteral("spam.example"));
    // The recorded size is the byte count of the raw message.
    QCOMPARE(copy.value("size").toInt(), int(spam.size()));
    QVERIFY(QDateTime::fromString(copy.value("date").toString(), Qt::ISODate).isValid());
    // Plain listing lines begin with the id and a tab.
    QVERIFY(cli(dir, {"removed", "list"}).out.startsWith(id + "\t"));

    const Result shown = cli(dir, {"removed", "show", id});
    QCOMPARE(shown.exitCode, 0);
    // show decodes the headers and prints CRLF line endings as LF, with a blank line after the
    // headers.
    QVERIFY2(shown.out.startsWith("From: shop@spam.example\nTo: me@home.example\nSubject: Cheap 免費\n\n"), qPrintable(shown.out));
    QVERIFY(shown.out.contains(".a line with a leading dot\n8-bit €\n"));
    // --source prints the header as received, still encoded.
    QVERIFY(cli(dir, {"removed", "show", id, "--source"}).out.contains("Subject: Cheap =?UTF-8?B?5YWN6LK7?=\n"));

    const QString saved = dir + "/saved.eml";
    QCOMPARE(cli(dir, {"removed", "save", id, saved}).exitCode, 0);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The saved file matches the message byte for byte, CRLF endings included.
    QCOMPARE(file.readAll(), QByteArray::fromStdString(spam));

    // The copy is fresh and small, so neither the 7-day nor the 10 MB limit expires it.
    QCOMPARE(cli(dir, {"removed", "purge"}).out, QStringLiteral("0 expired copies removed.\n"));
    QCOMPARE(cli(dir, {"removed", "delete", id}).exitCode, 0);
    QCOMPARE(cli(dir, {"removed", "list"}).out, QString());
    // A second delete of the same id fails with status 1 and names the id.
    const Result again = cli(dir, {"removed", "delete", id});
    QCOMPARE(again.exitCode, 1);
    QCOMPARE(again.err, "postsift-cli: no removed message has the id " + id + "\n");
    // show without an id is a usage error.
    QCOMPARE(cli(dir, {"removed", "show"}).exitCode, 2);
  }

  void failuresExitOneWithOneLine() {
    const QString dir = newDataDir();
    const Result unconfigured = cli(dir, {"receive"});
    QCOMPARE(unconfigured.exitCode, 1);
    // Receiving without a configured server fails with the window's own message.
    QCOMPARE(unconfigured.err, QStringLiteral("postsift-cli: Please press [Config] button to config the POP3 server.\n"));

    configure(dir, dovecot->port());
    const Result visible = cli(dir, {"config", "set", "password=wrong"});
    QCOMPARE(visible.exitCode, 0);  // accepted, with a warning that points to password=-
    QVERIFY2(visible.err.startsWith("postsift-cli: warning: a password given on the command line") &&
                 visible.err.contains("password=-"),
             qPrintable(visible.err));
    // The wrong password is refused by the server; the failure is reported as status 1 on exactly
    // one line of standard error.
    const Result refused = cli(dir, {"receive"});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.startsWith("postsift-cli: The POP3 server 127.0.0.1:") && refused.err.contains("refused the login"),
             qPrintable(refused.err));
    QCOMPARE(refused.err.count('\n'), 1);

    // A port nobody listens on any more.
    uint16_t closedPort = 0;
    {
      // The server lives only inside this block, so after the block nothing listens on its port.
      testsupport::ScriptedPop3Server gone({});
      closedPort = gone.port();
    }
    configure(dir, closedPort);
    const Result unreachable = cli(dir, {"receive"});
    QCOMPARE(unreachable.exitCode, 1);
    QVERIFY2(unreachable.err.startsWith("postsift-cli: Cannot connect to the POP3 server"), qPrintable(unreachable.err));
  }

  // SIGTERM during a receive drops the connection without QUIT: nothing is deleted.
  void aSignalDuringReceiveDeletesNothing() {
    testsupport::ScriptedPop3Server server({mailMessage("a@spam.example", "me@home.example", "One"),
                                            mailMessage("b@spam.example", "me@home.example", "Two")});
    // Stalls the reply to the second TOP for five seconds, leaving time to signal the child
    // mid-receive.
    server.setFaultHook([](const std::string& line) { return line == "TOP 2 0" ? Fault::delayBy(5000) : Fault{}; });
    const QString dir = newDataDir();
    configure(dir, server.port());
    QCOMPARE(cli(dir, {"rule", "add", "from", "remove", "spam.example"}).exitCode, 0);

    QProcess* process = startCli(dir, {"receive", "--remove"});
    // Waits until the child has sent that TOP, so the signal arrives while it waits for the reply.
    QVERIFY(QTest::qWaitFor([&] {
      const auto commands = server.commands();
      return !commands.empty() && commands.back() == "TOP 2 0";
    }, 10000));
    ::kill(pid_t(process->processId()), SIGTERM);
    const Result result = finish(process);
    // Status 1 after a normal exit: finish reports -1 if the signal had killed the child outright.
    QCOMPARE(result.exitCode, 1);
    // The 15-second wait covers the five-second stall.
    QVERIFY(server.waitIdle(15000));
    // Nothing came after the stalled TOP, so no DELE and no QUIT were sent and both messages
    // remain.
    QCOMPARE(server.commands().back(), std::string("TOP 2 0"));
    QCOMPARE(server.messages().size(), size_t(2));
  }

  // One database file is used by one process at a time; two files named alike are not
  // in each other's way.
  void windowAndCommandLineShareADatabaseOnlyOneAtATime() {
    const QString windowDir = newDataDir();
    QVERIFY(QDir().mkpath(windowDir));
    QVERIFY(QDir::setCurrent(windowDir));
    // The window runs in this process, so the database is held by the test process itself.
    keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
    auto form = std::make_unique<TMainForm>(db);
    form->show();
    QVERIFY(QTest::qWaitFor([&] { return form->startupState() == TMainForm::StartupState::running; }, 10000));

    const Result same = cli(windowDir, {"config", "show"});
    QCOMPARE(same.exitCode, 1);
    QCOMPARE(same.err, QStringLiteral("postsift-cli: Database cannot be accessed concurrently.\n"));
    // The timer's run skips instead of failing, so it neither retries nor reports an error.
    const Result skipped = cli(windowDir, {"receive", "--remove", "--summary", "--skip-if-busy"});
    QCOMPARE(skipped.exitCode, 0);
    QCOMPARE(skipped.out, QStringLiteral("The database is open in the Postsift window (process %1); this run is skipped.\n")
                              .arg(QCoreApplication::applicationPid()));
    // A database in another directory opens at the same time without conflict.
    QCOMPARE(cli(newDataDir(), {"config", "show"}).exitCode, 0);
    // Restoring works on the file without opening it, and still never under the window.
    const Result restore = cli(windowDir, {"restore", windowDir + "/Postsift.kld"});
    QCOMPARE(restore.exitCode, 1);
    QCOMPARE(restore.err, QStringLiteral("postsift-cli: ") + QString::fromLatin1(databaseInUseText) + "\n");
    // Closes the window, then the database, then destroys the window, so the file is free before
    // the command line uses it again.
    form->close();
    db.close();
    form.reset();

    // The other way round: the command line waits on a slow server, the window refuses.
    testsupport::ScriptedPop3Server server({mailMessage("a@x.example", "me@home.example", "One")});
    // Delays the reply to STAT by three seconds, so the child keeps the database for that long
    // while it waits.
    server.setFaultHook([](const std::string& line) { return line == "STAT" ? Fault::delayBy(3000) : Fault{}; });
    configure(windowDir, server.port());
    QProcess* process = startCli(windowDir, {"receive"});
    // Waits until the child has reached the server, so it is in the middle of its receive.
    QVERIFY(QTest::qWaitFor([&] { return !server.commands().empty(); }, 10000));
    // A second run of the timer names the run that has the database.
    const Result timerRun = cli(windowDir, {"receive", "--summary", "--skip-if-busy"});
    // The skip message now names postsift-cli and the child's process id.
    QCOMPARE(timerRun.out, QStringLiteral("The database is open in postsift-cli (process %1); this run is skipped.\n")
                             .arg(process->processId()));
    keldraDatabase second(dbReadWrite, 1048576, 4194304, 65536, 1);
    TMainForm refused(second);
    // Queues the Yes answer for the dialog the refused window shows; 565 then reads that dialog's
    // text.
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    refused.show();
    QVERIFY(QTest::qWaitFor([&] { return refused.startupState() == TMainForm::StartupState::failed; }, 10000));
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Database cannot be accessed concurrently."));
    // The waiting receive still finishes with status 0 once the delayed STAT reply arrives.
    QCOMPARE(finish(process).exitCode, 0);
  }
};

QTEST_MAIN(CliTest)
#include "cli_test.moc"
