// The rule editor, the rule dialog, adding rules from the message list and the
// configuration window, driven offscreen on a real database; after each flow the file
// passes the checker.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <map>
#include <memory>
#include <string>

#include "addfilterform.h"
#include "check.h"
#include "configform.h"
#include "filterform.h"
#include "mailserver.h"
#include "mainform.h"
#include "messagegrid.h"
#include "modaldriver.h"
#include "samplemail.h"
#include "settings.h"
#include "tables.h"
#include "yesnoform.h"

namespace {

// Answers the next rule dialog with `text` and the kind, by Okay or Cancel.
void answerRuleDialog(const QString& text, bool remove, bool okay) {
  // The flags are captured by value because the dialog opens only after this helper has returned.
  onNextModal<TAddFilterForm>([=](TAddFilterForm* dialog) {
    dialog->text->setText(text);
    (remove ? dialog->removeRadio : dialog->keepRadio)->setChecked(true);
    (okay ? dialog->okButton : dialog->cancelButton)->click();
  });
}

// The stored rules of a table: text -> remove.
template <class Rule>
std::map<std::string, bool> storedRules(keldraDatabase& db) {
  // Reads every row of one rule table, keyed by stored text, so a repeated text would keep its
  // last flag. The cursor closes at the end of its scope, before the commit.
  std::map<std::string, bool> rules;
  {
    keldraCursor<Rule> cursor(dbCursorForReading, &db);
    if (cursor.select() > 0) {
      // select returns the row count and positions on the first row; next returns nullptr after
      // the last one.
      do rules[cursor->text] = cursor->remove;
      while (cursor.next() != nullptr);
    }
  }
  db.commit();
  return rules;
}

// Texts as the grid rows hold them; these can differ in case from the stored texts.
QStringList listedTexts(const TFilterForm& editor) {
  QStringList texts;
  for (const RuleRow& row : editor.rows()) texts << row.text;
  return texts;
}

}  // namespace

// All databases are created in one temporary directory, made current for the whole case. Each test
// opens a new name built from the pid and run number. cleanup runs the file checker before
// closing.
class RuleWindowsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dataDir;
  QString previousDirectory;
  int runs = 0;
  std::string name;
  std::unique_ptr<keldraDatabase> db;

  // The database is opened by name alone, so the checker gets this relative file name, which
  // resolves in the current directory set by initTestCase.
  std::string file() const { return name + ".kld"; }
  // Commits first, so the checker reads what the test wrote. A failed check reports only its first
  // error.
  void checkFile() {
    db->commit();
    const dbCheckReport report = dbCheckFile(file().c_str());
    QVERIFY2(report.ok(), report.errors.empty() ? "" : report.errors.front().c_str());
  }

 private slots:
  // The previous directory is saved so cleanupTestCase can restore it.
  void initTestCase() {
    QVERIFY(dataDir.isValid());
    previousDirectory = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dataDir.path()));
  }
  void cleanupTestCase() { QDir::setCurrent(previousDirectory); }

  // A fresh database with its settings record, as a first start leaves it.
  void init() {
    // The pid and the run counter keep names unique across processes and across tests.
    name = "rulewindows" + std::to_string(QCoreApplication::applicationPid()) + "_" + std::to_string(runs++);
    db = std::make_unique<keldraDatabase>(dbReadWrite, 1048576, 4194304, 65536, 1);
    QVERIFY(db->open(name.c_str()));
    insertConfig(*db, firstRunConfig());
    db->commit();
  }
  void cleanup() {
    checkFile();
    db->close();
    db.reset();
  }

  void insertEditAndDeleteRules() {
    TFilterForm editor(*db);
    editor.ruleTable = RuleTable::from;
    editor.searchButtonClick();
    QCOMPARE(editor.total->text(), QStringLiteral("Total records: 0"));

    // The dialog offers only the editor's table.
    bool fixed = false;
    onNextModal<TAddFilterForm>([&](TAddFilterForm* dialog) {
      // The dialog must arrive with From preset and the To and Subject kinds disabled.
      fixed = dialog->fromRadio->isChecked() && !dialog->toRadio->isEnabled() && !dialog->subjectRadio->isEnabled();
      dialog->text->setText(QStringLiteral("Spam@Example.COM"));
      dialog->okButton->click();
    });
    editor.insertButton->click();
    QVERIFY(fixed);
    // The grid keeps the text as typed, while the From table stores it in lower case.
    QCOMPARE(listedTexts(editor), QStringList{"Spam@Example.COM"});  // as typed
    QCOMPARE(editor.total->text(), QStringLiteral("Total records: 1"));
    QCOMPARE(storedRules<EmailFrom>(*db), (std::map<std::string, bool>{{"spam@example.com", true}}));

    // Cancel adds nothing: the list and the total stay as before.
    answerRuleDialog(QStringLiteral("other.example"), true, false);
    editor.insertButton->click();
    QCOMPARE(listedTexts(editor), QStringList{"Spam@Example.COM"});
    QCOMPARE(editor.total->text(), QStringLiteral("Total records: 1"));

    // This Yes answers the refusal box that follows the dialog. A text differing only in case is
    // refused, and the stored row keeps its remove flag even though Keep was chosen.
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    answerRuleDialog(QStringLiteral("SPAM@example.com"), false, true);
    editor.insertButton->click();
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("This email has been added already."));
    QCOMPARE(storedRules<EmailFrom>(*db).size(), size_t(1));

    // A new search reloads the rows from the table, now in stored case.
    editor.searchButtonClick();
    QCOMPARE(listedTexts(editor), QStringList{"spam@example.com"});  // as stored

    // Changing only the case finds the rule itself: refused, flag and text kept.
    editor.grid->selectRow(0);
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    answerRuleDialog(QStringLiteral("SPAM@EXAMPLE.COM"), false, true);
    editor.updatButton->click();
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("This email has been added already."));
    QCOMPARE(storedRules<EmailFrom>(*db), (std::map<std::string, bool>{{"spam@example.com", true}}));

    // A different text replaces both text and flag: the grid shows it as typed, the table stores
    // it in lower case with keep.
    answerRuleDialog(QStringLiteral("Friend@Home.example"), false, true);
    editor.updatButton->click();
    QCOMPARE(listedTexts(editor), QStringList{"Friend@Home.example"});
    QCOMPARE(editor.rows()[0].remove, false);
    QCOMPARE(storedRules<EmailFrom>(*db), (std::map<std::string, bool>{{"friend@home.example", false}}));

    // No leaves the row in place. The prompt quotes the text as the grid lists it.
    TYesNoForm::queueAnswer(TYesNoForm::ResultNo);
    editor.deleteButton->click();
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Delete 'Friend@Home.example'?"));
    QCOMPARE(editor.rows().size(), size_t(1));
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    editor.deleteButton->click();
    QVERIFY(editor.rows().empty());
    QCOMPARE(editor.total->text(), QStringLiteral("Total records: 0"));
    QVERIFY(storedRules<EmailFrom>(*db).empty());

    // Without a selected rule, Edit and Delete do nothing.
    editor.updatButton->click();
    editor.deleteButton->click();
  }

  void searchOptionsAndText() {
    // Texts with '%', '_', a quote and a backslash, split between remove and keep, for the search
    // checks below.
    for (auto [text, remove] : std::initializer_list<std::pair<const char*, bool>>{
             {"50% off", true}, {"it's a deal", false}, {"c:\\mail", true}, {"a_b", false}, {"axb", true}}) {
      insertRule<EmailSubject>(*db, text, remove);
    }
    db->commit();
    TFilterForm editor(*db);
    editor.ruleTable = RuleTable::subject;
    editor.searchButtonClick();
    QCOMPARE(editor.rows().size(), size_t(5));
    // Indexes 1 and 2 filter by flag, and changing the combo runs the search without
    // searchButtonClick. The rows keep insertion order.
    editor.option->setCurrentIndex(1);  // "Remove": the change searches
    QCOMPARE(listedTexts(editor), (QStringList{"50% off", "c:\\mail", "axb"}));
    editor.option->setCurrentIndex(2);  // "Keep"
    QCOMPARE(listedTexts(editor), (QStringList{"it's a deal", "a_b"}));

    // Typed letters become lower case; Enter searches.
    editor.show();
    // The editor is shown so key events reach the text field. Enter must search and leave the
    // editor open.
    QTest::keyClicks(editor.text, QStringLiteral("IT'S A "));
    QCOMPARE(editor.text->text(), QStringLiteral("it's a "));
    QTest::keyClick(editor.text, Qt::Key_Return);
    QCOMPARE(listedTexts(editor), QStringList{"it's a deal"});
    QVERIFY(editor.isVisible());

    // A search text lists both kinds; '%' and '_' are patterns, backslashes literal.
    const std::pair<QString, QStringList> searches[] = {
        {QStringLiteral("a_b"), {"a_b", "axb"}},
        {QStringLiteral("%"), {"50% off", "it's a deal", "c:\\mail", "a_b", "axb"}},
        {QStringLiteral("0%f"), {"50% off"}},
        {QStringLiteral("\\"), {"c:\\mail"}},
        {QStringLiteral("' or ''='"), {}},
    };
    // "a_b" also matches "axb", because '_' stands for one character. "%" matches every rule.
    // "0%f" matches "50% off". A backslash matches itself. The quoted text finds no row, as a
    // literal text would.
    for (const auto& [search, expected] : searches) {
      editor.text->setText(search);
      editor.searchButtonClick();
      QCOMPARE(listedTexts(editor), expected);
      // The total must agree with the number of listed rows for every search.
      QCOMPARE(editor.total->text(), QStringLiteral("Total records: %1").arg(expected.size()));
    }
  }

  void importAndExportThroughTheEditor() {
    // casino.example already exists as a remove rule before the import.
    insertRule<EmailFrom>(*db, "casino.example", true);
    db->commit();
    const QString list = dataDir.filePath(QStringLiteral("list.txt"));
    QFile file(list);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file mixes a comment, CRLF and LF ends and a blank line. Two lines are skipped:
    // casino.example, already stored, and a lower-case repeat of the Alice line. That gives 2
    // added and 2 skipped, and casino.example keeps its remove flag.
    file.write("# friends\r\nAlice@Friends.Example\r\n\r\nbob@friends.example\ncasino.example\nalice@friends.example\n");
    file.close();

    TFilterForm editor(*db);
    editor.ruleTable = RuleTable::from;
    // With Keep selected, imported rules are keep rules. The grid then lists only keep rules, so
    // casino.example is not shown after the import.
    editor.option->setCurrentIndex(2);  // "Keep": the file's rules are keep rules
    editor.chooseImportFile = [&] { return list; };
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    editor.importButton->click();
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("2 added, 2 skipped"));
    QVERIFY(!editor.progress->isVisible());
    QCOMPARE(storedRules<EmailFrom>(*db), (std::map<std::string, bool>{
                                              {"casino.example", true}, {"alice@friends.example", false},
                                              {"bob@friends.example", false}}));
    QCOMPARE(listedTexts(editor), (QStringList{"alice@friends.example", "bob@friends.example"}));

    // A file with an invalid byte adds nothing.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("new.example\nbroken\xff\n");
    file.close();
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    editor.importButton->click();
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Line 2 is not valid UTF-8; nothing was imported."));
    QCOMPARE(storedRules<EmailFrom>(*db).size(), size_t(3));

    // The export writes what the grid lists.
    editor.option->setCurrentIndex(0);
    // Option 0 lists both kinds. The export writes the three listed rules in grid order, each
    // ending in LF.
    const QString exported = dataDir.filePath(QStringLiteral("exported.txt"));
    editor.chooseExportFile = [&] { return exported; };
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    editor.exportButton->click();
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("3 rules exported."));
    QFile written(exported);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("casino.example\nalice@friends.example\nbob@friends.example\n"));
  }

  // Closing the program (as a termination signal does) while an import runs stops the
  // import, which rolls back, closes the dialogs and then the window: nothing of the
  // import is committed by the closing sequence.
  void closingDuringAnImportRollsItBackFirst() {
    // 300000 lines make the import long enough to still be running when the queued close is
    // handled.
    const QString list = dataDir.filePath(QStringLiteral("huge-list.txt"));
    {
      QFile file(list);
      QVERIFY(file.open(QIODevice::WriteOnly));
      for (int i = 0; i < 300000; i++) file.write("blocked" + QByteArray::number(i) + ".example\n");
    }
    auto form = std::make_unique<TMainForm>(*db, name);
    form->show();
    QVERIFY(QTest::qWaitFor([&] { return form->startupState() == TMainForm::StartupState::running; }, 10000));
    QString stopped;
    // The Config window's BitBtn1 opens the rule editor. Inside it, a zero-delay timer queues
    // form->close() for the event loop the import runs, then the import starts. The close
    // therefore lands in the middle of the import.
    onNextModal<TConfigForm>([&](TConfigForm* window) {
      onNextModal<TFilterForm>([&](TFilterForm* editor) {
        editor->chooseImportFile = [&] { return list; };
        // The close comes from the event loop while the import lets events through.
        QTimer::singleShot(0, form.get(), [&] { form->close(); });
        TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
        editor->importButton->click();
        stopped = TYesNoForm::lastText();
      });
      window->BitBtn1->click();
    });
    form->configAction->trigger();
    // The import reports that it stopped, the main window closes, and the From table stays empty.
    QCOMPARE(stopped, QStringLiteral("The import was stopped; nothing was imported."));
    QTRY_VERIFY(!form->isVisible());
    QVERIFY(storedRules<EmailFrom>(*db).empty());
  }

  // Double clicks on From, To and Subject cells of listed messages.
  void rulesFromTheMessageList() {
    // Four messages: two senders containing spam.example, one with an empty Subject, and one whose
    // Subject "Old" matches the rule "old".
    testsupport::ScriptedPop3Server server({testsupport::mailMessage("Shop@Spam.Example", "me@home.example", "Offer"),
                                            testsupport::mailMessage("x.shop@spam.example", "me@home.example", "Deal"),
                                            testsupport::mailMessage("friend@x.example", "me@home.example", ""),
                                            testsupport::mailMessage("shop@spam.example", "me@home.example", "Old")});
    // fromAdd and subjectAdd make a double click add a rule at once. toAdd false sends To cells
    // through the dialog.
    Settings settings = *readSettings(*db);
    settings.server = "127.0.0.1";
    settings.port = server.port();
    settings.username = "filter";
    settings.password = "secret";
    settings.security = "None";
    settings.fromAdd = true;
    settings.subjectAdd = true;
    settings.toAdd = false;
    QVERIFY(writeSettings(*db, settings));
    insertRule<EmailSubject>(*db, "old", true);
    db->commit();
    TMainForm form(*db, name);
    form.show();
    QVERIFY(QTest::qWaitFor([&] { return form.startupState() == TMainForm::StartupState::running; }, 10000));
    form.receiveAction->trigger();
    TMessageGrid* grid = form.grid;
    // The four messages are rows 1 to 4 of five. cell takes a column, then a row, and column 4
    // holds the mark; row 4 is already marked by "old".
    QCOMPARE(grid->rowCount(), 5);
    QCOMPARE(grid->cell(4, 4), QStringLiteral("Sub"));

    // At once: a remove rule, and the rows the rules now condemn are marked.
    emit grid->gridDblClick(1, 1);
    QCOMPARE(storedRules<EmailFrom>(*db), (std::map<std::string, bool>{{"shop@spam.example", true}}));
    QCOMPARE(grid->cell(4, 1), QStringLiteral("From"));
    QCOMPARE(grid->cell(4, 2), QStringLiteral("From"));
    QCOMPARE(grid->cell(4, 3), QString());
    QCOMPARE(grid->cell(4, 4), QStringLiteral("Sub"));  // Subject rules decide before From rules
    QCOMPARE(form.removeCount(), 3);
    QCOMPARE(form.statusText(1), QStringLiteral("To be removed: 3"));
    QCOMPARE(form.statusText(2), QStringLiteral("Remained message: 1"));

    // Row 2's sender is a text of its own, so it is added. Repeating row 1 is refused, and the
    // count stays 3 because row 2 was already marked.
    emit grid->gridDblClick(1, 2);  // contains the rule but is a text of its own: added
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    emit grid->gridDblClick(1, 1);
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("This email has been added already."));
    QCOMPARE(storedRules<EmailFrom>(*db).size(), size_t(2));
    QCOMPARE(form.removeCount(), 3);

    // An empty Subject cell stores an empty rule, which marks nothing.
    emit grid->gridDblClick(3, 3);
    // Column 3, row 3 is the empty Subject. The empty rule is stored next to "old" and marks
    // nothing.
    QCOMPARE(storedRules<EmailSubject>(*db), (std::map<std::string, bool>{{"", true}, {"old", true}}));
    QCOMPARE(grid->cell(4, 3), QString());
    QCOMPARE(form.removeCount(), 3);

    // Through the dialog (toAdd false): the To cell offered; a keep rule marks nothing.
    grid->selectRow(2);
    // Column 2, row 3 is message 3's To cell. The dialog must preset To with that address. The
    // keep rule stored there leaves row 3 unmarked.
    bool offered = false;
    onNextModal<TAddFilterForm>([&](TAddFilterForm* dialog) {
      offered = dialog->toRadio->isChecked() && dialog->text->text() == QStringLiteral("me@home.example");
      dialog->keepRadio->setChecked(true);
      dialog->okButton->click();
    });
    emit grid->gridDblClick(2, 3);
    QVERIFY(offered);
    QCOMPARE(storedRules<EmailTo>(*db), (std::map<std::string, bool>{{"me@home.example", false}}));
    QCOMPARE(grid->cell(4, 3), QString());

    // Cancel adds nothing but still shows the count.
    form.setStatusText(1, QStringLiteral("-"));
    // The status is set to "-" first, so its later text proves that the Cancel path rewrote it.
    answerRuleDialog(QStringLiteral("friend"), true, false);
    // currentColumn 1 makes the action offer the From cell; the dialog is cancelled.
    form.currentColumn = 1;
    form.addFilterAction->trigger();
    QCOMPARE(storedRules<EmailFrom>(*db).size(), size_t(2));
    QCOMPARE(form.statusText(1), QStringLiteral("To be removed: 3"));

    // Rules deleted in the rule editor (opened from Config) take their marks along:
    // the list shows what Filter would delete.
    onNextModal<TConfigForm>([&](TConfigForm* window) {
      onNextModal<TFilterForm>([&](TFilterForm* editor) {
        for (int i = 0; i < 2; ++i) {
          editor->grid->selectRow(0);
          TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
          editor->deleteButton->click();
        }
        editor->cancelButton->click();
      });
      window->BitBtn1->click();
      window->cancelButton->click();
    });
    form.configAction->trigger();
    // The editor deleted row 0 twice, emptying the From table. Rows 1 and 2 lose their From marks,
    // row 4 keeps Sub, and the count drops to 1.
    QVERIFY(storedRules<EmailFrom>(*db).empty());
    QCOMPARE(grid->cell(4, 1), QString());
    QCOMPARE(grid->cell(4, 2), QString());
    QCOMPARE(grid->cell(4, 4), QStringLiteral("Sub"));
    QCOMPARE(form.statusText(1), QStringLiteral("To be removed: 1"));
    form.close();
  }

  void configurationWindow() {
    Settings stored;
    stored.server = "pop.example.org";
    // The Config field holds 16 signed bits: 40000 − 65536 = −25536. The window still shows 40000,
    // so the value is read back unsigned.
    stored.port = 40000;  // above 32767: kept as its 16 bits
    stored.username = "me";
    stored.password = "Pass wörd";
    stored.fromAdd = false;
    stored.toAdd = true;
    stored.subjectAdd = false;
    stored.autoRemove = true;
    stored.autoExecute = false;
    stored.emailProgram = "/usr/bin/mailer";
    QVERIFY(writeSettings(*db, stored));
    db->commit();
    // Reads every Config field and the row's object id as text, so a comparison also catches a
    // replaced row.
    auto rawRecord = [&] {
      std::vector<std::string> fields;
      {
        keldraCursor<Config> config(dbCursorForReading, db.get());
        selectConfig(config);
        fields = {config->server, std::to_string(config->port), config->username, config->password,
                  std::to_string(config->fromAdd), std::to_string(config->toAdd), std::to_string(config->subjectAdd),
                  std::to_string(config->autoRemove), std::to_string(config->autoExecute), config->emailProgram,
                  std::to_string(config.getOid())};
      }
      db->commit();
      return fields;
    };
    const auto before = rawRecord();
    QCOMPARE(before[1], std::string("-25536"));

    TMainForm form(*db, name);
    form.show();
    QVERIFY(QTest::qWaitFor([&] { return form.startupState() == TMainForm::StartupState::running; }, 10000));

    // Open and save without changes.
    onNextModal<TConfigForm>([](TConfigForm* window) {
      QCOMPARE(window->port->text(), QStringLiteral("40000"));
      QCOMPARE(window->password->echoMode(), QLineEdit::Password);
      QCOMPARE(window->password->text(), QStringLiteral("Pass wörd"));
      QVERIFY(window->RadioButton2->isChecked() && window->toAdd->isChecked() && window->RadioButton6->isChecked());
      window->okButton->click();
    });
    form.configAction->trigger();
    QCOMPARE(rawRecord(), before);

    // Bad ports are refused and the window stays open; nothing is saved.
    QStringList refused;
    onNextModal<TConfigForm>([&](TConfigForm* window) {
      window->pop3Server->setText(QStringLiteral("changed.example"));
      // These seven inputs are refused: letters, 0, a negative number, a number above 65535, an
      // empty field, a trailing letter and a leading plus. A text is collected only while the
      // window stays open.
      for (const char* bad : {"abc", "0", "-5", "70000", "", "12a", "+80"}) {
        window->port->setText(QString::fromLatin1(bad));
        TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
        window->okButton->click();
        if (window->isVisible()) refused << TYesNoForm::lastText();
      }
      window->cancelButton->click();
    });
    form.configAction->trigger();
    QCOMPARE(refused.size(), 7);
    QCOMPARE(refused[0], QStringLiteral("The port must be a number from 1 to 65535."));
    QCOMPARE(rawRecord(), before);

    // A rule added in the editor opened from the window survives Cancel; a saved
    // password is stored as typed.
    onNextModal<TConfigForm>([](TConfigForm* window) {
      onNextModal<TFilterForm>([](TFilterForm* editor) {
        QCOMPARE(editor->windowTitle(), QStringLiteral("To Filter Database"));
        answerRuleDialog(QStringLiteral("Me@Home.example"), false, true);
        editor->insertButton->click();
        editor->cancelButton->click();
      });
      // toButton opens the To rule editor. The rule inserted there stays stored after both windows
      // are cancelled, while the Config record is unchanged.
      window->toButton->click();
      window->cancelButton->click();
    });
    form.configAction->trigger();
    QCOMPARE(storedRules<EmailTo>(*db), (std::map<std::string, bool>{{"me@home.example", false}}));
    QCOMPARE(rawRecord(), before);

    onNextModal<TConfigForm>([](TConfigForm* window) {
      // The password keeps its spaces, and " 995 " is accepted and saved as 995. chooseProgram
      // stands in for the file dialog behind openButton. A removedDays value of 0 is shown as "No
      // copies".
      window->password->setText(QStringLiteral("  New Sécret "));
      window->port->setText(QStringLiteral(" 995 "));
      window->fromAdd->setChecked(true);
      window->chooseProgram = [] { return QStringLiteral("/opt/mail/bin/mailer"); };
      window->openButton->click();
      QCOMPARE(window->removedDays->value(), 30);  // the defaults until changed
      QCOMPARE(window->removedMaxMB->value(), 25);
      window->removedDays->setValue(0);
      QCOMPARE(window->removedDays->text(), QStringLiteral("No copies"));
      window->removedMaxMB->setValue(5);
      window->okButton->click();
    });
    form.configAction->trigger();
    const std::optional<Settings> saved = readSettings(*db);
    db->commit();
    QVERIFY(saved.has_value());
    QCOMPARE(saved->removedDays, 0);
    QCOMPARE(saved->removedMaxMB, 5);
    QCOMPARE(saved->password, std::string("  New Sécret "));
    QCOMPARE(saved->port, uint16_t(995));
    QVERIFY(saved->fromAdd);
    QCOMPARE(saved->emailProgram, std::string("/opt/mail/bin/mailer"));
    // After OK, the main form's own fromAdd follows the saved setting.
    QVERIFY(form.fromAdd);
    form.close();
  }
};

QTEST_MAIN(RuleWindowsTest)
#include "rulewindows_test.moc"
