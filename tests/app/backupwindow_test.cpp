// The backup window driven offscreen from the main window: a backup and a restore
// through it, the automatic-backup settings saved by the Close button and the close
// box alike, the volume prompt.
#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <random>
#include <set>
#include <string>

#include "backupform.h"
#include "check.h"
#include "mainform.h"
#include "modaldriver.h"
#include "tables.h"
#include "yesnoform.h"

namespace {

// Gathers the EmailFrom rule texts into an ordered set, so tests compare contents whatever the
// table's order. The inner block destroys the cursor before commit() ends the read.
std::set<std::string> ruleTexts(keldraDatabase& db) {
  std::set<std::string> texts;
  {
    keldraCursor<EmailFrom> cursor(dbCursorForReading, &db);
    if (cursor.select() > 0) {
      do texts.insert(cursor->text);
      while (cursor.next() != nullptr);
    }
  }
  db.commit();
  return texts;
}

// Returns the table's record only when exactly one exists; with none or several, the caller gets a
// value-initialised record.
BackupRecord storedRecord(keldraDatabase& db) {
  BackupRecord record{};
  {
    keldraCursor<BackupRecord> cursor(dbCursorForReading, &db);
    if (cursor.select() == 1) record = *cursor.get();
  }
  db.commit();
  return record;
}

// Answers every message and question window with Yes while it lives, recording texts.
class YesNoRecorder {
 public:
  // Polls every 10 ms for a visible TYesNoForm as the active modal window and clicks Yes. This
  // answers questions shown in a nested event loop without knowing how many there will be. Each
  // text is recorded with every zero-width space (U+200B) removed, so it compares equal to a plain
  // string.
  YesNoRecorder() {
    QObject::connect(&poll, &QTimer::timeout, [this] {
      auto* form = qobject_cast<TYesNoForm*>(QApplication::activeModalWidget());
      if (form == nullptr || !form->isVisible()) return;
      texts << form->msg->text().remove(QChar(0x200B));
      form->YesButton->click();
    });
    poll.start(10);
  }
  QStringList texts;

 private:
  // A member, so polling stops when the recorder is destroyed.
  QTimer poll;
};

// 3,000 rules of random letters (600 KB that do not compress), so that a backup takes
// long enough to be watched.
void addIncompressibleRules(keldraDatabase& db, unsigned seed) {
  // A fixed seed gives the same texts on every run: 3000 rules of 200 letters are 600,000 bytes.
  std::mt19937 random(seed);
  for (int i = 0; i < 3000; i++) {
    std::string text;
    for (int c = 0; c < 200; c++) text.push_back(char('a' + random() % 26));
    insertRule<EmailFrom>(db, text.c_str(), true);
  }
  // One commit for all 3000 inserts.
  db.commit();
}

}  // namespace

class BackupWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dataDir;
  QString previousDirectory;
  int runs = 0;

  // A started main window on a fresh database of its own.
  struct Run {
    // Each Run opens its own database, so a test's rules and settings do not reach the next test.
    keldraDatabase db{dbReadWrite, 1048576, 4194304, 65536, 1};
    std::string name;
    std::unique_ptr<TMainForm> form;
    explicit Run(std::string databaseName) : name(std::move(databaseName)), form(std::make_unique<TMainForm>(db, name)) {
      form->show();
      // Waits up to 10 seconds for the window's startup to finish; QVERIFY returns from the
      // constructor if it does not.
      QVERIFY(QTest::qWaitFor([&] { return form->startupState() == TMainForm::StartupState::running; }, 10000));
    }
    // The database is closed only if still open, because a restore closes it.
    ~Run() {
      form->close();
      if (db.isOpen()) db.close();
    }
  };
  std::string uniqueName() {
    // The process id and a per-test counter give each run its own database name, so neither runs
    // nor test processes running side by side share files.
    return "backupwindow" + std::to_string(QCoreApplication::applicationPid()) + "_" + std::to_string(runs++);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dataDir.isValid());
    previousDirectory = QDir::currentPath();
    // Working in the temporary directory puts the databases and backups made under relative names
    // there, and they go away with it.
    QVERIFY(QDir::setCurrent(dataDir.path()));
  }
  void cleanupTestCase() { QDir::setCurrent(previousDirectory); }

  void backupAndRestoreThroughTheWindow() {
    Run run(uniqueName());
    // The name plus "0.qbk" is checked relative to the working directory set in initTestCase.
    QVERIFY(QFileInfo::exists(QString::fromStdString(run.name + "0.qbk")));  // the first start's daily backup
    insertRule<EmailFrom>(run.db, "spam.example", true);
    run.db.commit();
    const QString archive = dataDir.filePath(QStringLiteral("manual.qbk"));

    onNextModal<TBackupForm>([&](TBackupForm* window) {
      QCOMPARE(window->windowTitle(), QStringLiteral("Backup"));
      QVERIFY(!window->helpButton->isVisible());
      QVERIFY(window->everyday->isChecked() && !window->everytime->isChecked());
      QCOMPARE(window->totalBackup->value(), 7);
      QVERIFY(window->remainEdit->isReadOnly());
      window->chooseBackupFile = [&] { return archive; };
      // This Yes answers the "Backup Completed." message.
      TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
      window->backup->click();
      QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Backup Completed."));
      QVERIFY(!window->ProgressBar1->isVisible());
      QVERIFY(window->backup->isEnabled());
      window->NoButton->click();
    });
    // The checks after trigger() see the archive that the callback's backup wrote.
    run.form->backupAction->trigger();
    QVERIFY(QFileInfo::exists(archive));

    insertRule<EmailFrom>(run.db, "added.after.backup", true);
    run.db.commit();
    onNextModal<TBackupForm>([&](TBackupForm* window) {
      window->everytime->setChecked(true);  // changed, then restored: not saved
      window->chooseRestoreFile = [&] { return archive; };
      TYesNoForm::queueAnswer(TYesNoForm::ResultYes);  // replace the current database?
      TYesNoForm::queueAnswer(TYesNoForm::ResultYes);  // the completion message
      window->restore->click();
      QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Restore Completed. Please restart the program."));
    });
    run.form->backupAction->trigger();
    // After a restore the database is closed and the window goes away.
    QVERIFY(!run.db.isOpen());
    QTRY_VERIFY(!run.form->isVisible());  // the program ends

    const std::string file = run.name + ".kld";
    // The restored file is checked before it is reopened. Only the first rule is expected back,
    // because the second was added after the backup.
    QVERIFY(dbCheckFile(file.c_str()).ok());
    keldraDatabase reopened(dbReadWrite, 1048576, 4194304, 65536, 1);
    QVERIFY(reopened.open(run.name.c_str()));
    QCOMPARE(ruleTexts(reopened), (std::set<std::string>{"spam.example"}));
    QVERIFY(!storedRecord(reopened).everytime);
    reopened.close();
  }

  // While a backup runs the window paints its progress and refuses its buttons.
  void aRunningBackupShowsProgressAndRefusesTheButtons() {
    Run run(uniqueName());
    // A seed other than the one used by the next test, so the two databases hold different rules.
    addIncompressibleRules(run.db, 3);
    bool sawRun = false;
    onNextModal<TBackupForm>([&](TBackupForm* window) {
      window->chooseBackupFile = [&] { return dataDir.filePath(QStringLiteral("big.qbk")); };
      // An interval of 0 fires on each pass of the event loop that the running backup keeps
      // turning; the handler does nothing until the progress bar shows.
      QTimer during;
      QObject::connect(&during, &QTimer::timeout, [&] {
        if (!window->ProgressBar1->isVisible()) return;
        // Records whether all three buttons were disabled at that moment.
        sawRun = !window->backup->isEnabled() && !window->restore->isEnabled() && !window->NoButton->isEnabled();
        window->close();  // refused while the backup runs
        during.stop();
      });
      during.start(0);
      TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
      window->backup->click();
      // Still visible after the backup: the close() at the time of the progress was refused, and
      // the buttons work again.
      QVERIFY(window->isVisible());
      QVERIFY(window->backup->isEnabled());
      window->NoButton->click();
    });
    run.form->backupAction->trigger();
    QVERIFY(sawRun);
  }

  // Closing the program while a backup runs (as a termination signal does) stops the
  // backup, which writes no archive, then closes the window and the program.
  void closingTheProgramDuringABackupStopsItFirst() {
    Run run(uniqueName());
    addIncompressibleRules(run.db, 5);
    const QString archive = dataDir.filePath(QStringLiteral("stopped.qbk"));
    QString said;
    onNextModal<TBackupForm>([&](TBackupForm* window) {
      window->chooseBackupFile = [&] { return archive; };
      QTimer during;
      QObject::connect(&during, &QTimer::timeout, [&] {
        if (!window->ProgressBar1->isVisible()) return;
        during.stop();
        // Closes the main window while the backup's progress is showing.
        run.form->close();
      });
      during.start(0);
      TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
      window->backup->click();
      // The last message shown, read once click() has returned.
      said = TYesNoForm::lastText();
    });
    run.form->backupAction->trigger();
    QCOMPARE(said, QStringLiteral("Backup Failed."));
    QVERIFY(!QFileInfo::exists(archive));
    QTRY_VERIFY(!run.form->isVisible());
  }

  // Two rows: one closes with the Close button, one through the window's close box.
  void closingSavesTheSettingsByButtonAndCloseBox_data() {
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Close button") << false;
    QTest::newRow("close box") << true;
  }
  void closingSavesTheSettingsByButtonAndCloseBox() {
    QFETCH(bool, closeBox);
    Run run(uniqueName());
    // closeBox is captured by value; the stored record afterwards has the three changed settings
    // whichever way the window closed.
    onNextModal<TBackupForm>([closeBox](TBackupForm* window) {
      window->everytime->setChecked(true);
      window->everyday->setChecked(false);
      window->totalBackup->setValue(3);
      if (closeBox) {
        window->close();
      } else {
        window->NoButton->click();
      }
    });
    run.form->backupAction->trigger();
    const BackupRecord record = storedRecord(run.db);
    QVERIFY(record.everytime);
    QVERIFY(!record.everyday);
    QCOMPARE(int(record.totalBackup), 3);
  }

  void aRestoreOfABadArchiveKeepsTheDatabaseAndTheProgram() {
    Run run(uniqueName());
    insertRule<EmailFrom>(run.db, "kept.example", true);
    run.db.commit();
    const QString junk = dataDir.filePath(QStringLiteral("junk.qbk"));
    QFile file(junk);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 4096 bytes of one letter: a file that cannot be restored.
    file.write(QByteArray(4096, 'j'));
    file.close();
    QStringList shown;
    onNextModal<TBackupForm>([&](TBackupForm* window) {
      window->chooseRestoreFile = [&] { return junk; };
      // Created in the callback, so it answers Yes to the replace question and to the failure
      // message, then stops once the callback ends.
      YesNoRecorder answers;
      window->restore->click();
      shown = answers.texts;
      QVERIFY(window->isVisible());
      window->NoButton->click();
    });
    run.form->backupAction->trigger();
    QVERIFY(shown.size() >= 2);
    QCOMPARE(shown.front(), QStringLiteral("Restore function will replace the current database, continue?"));
    QCOMPARE(shown.back(), QStringLiteral("Restore Failed."));
    // The database is still open and still holds the rule added before the failed restore.
    QVERIFY(run.db.isOpen());
    QVERIFY(run.form->isVisible());
    QCOMPARE(ruleTexts(run.db), (std::set<std::string>{"kept.example"}));
  }

  void theVolumePromptAsksForTheDisk() {
    QString text, yes, no;
    onNextModal<TYesNoForm>([&](TYesNoForm* prompt) {
      text = prompt->msg->text();
      yes = prompt->YesButton->text();
      no = prompt->NoButton->text();
      // F12 closes the prompt the way Cancel does, so askForDisk returns false; F10 below answers
      // Okay and gives true.
      QTest::keyClick(prompt, Qt::Key_F12);
    });
    QVERIFY(!askForDisk(2, nullptr));
    QCOMPARE(text, QStringLiteral("Please insert disk #2"));
    QCOMPARE(yes, QStringLiteral("Okay"));
    QCOMPARE(no, QStringLiteral("Cancel"));
    onNextModal<TYesNoForm>([](TYesNoForm* prompt) { QTest::keyClick(prompt, Qt::Key_F10); });
    QVERIFY(askForDisk(3, nullptr));
  }
};

// QTEST_MAIN makes the application and runs the private slots, initTestCase first and
// cleanupTestCase last.
QTEST_MAIN(BackupWindowTest)
#include "backupwindow_test.moc"
