// The Removed Mail window, driven offscreen over a real database and store: the list
// newest first with its search, reading a copy decoded and as its source, Save As,
// Restore through the mail program, deleting a copy and the rule that removed it.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "mailoperations.h"
#include "modaldriver.h"
#include "readmessageform.h"
#include "removedmailform.h"
#include "settings.h"
#include "tables.h"
#include "yesnoform.h"

namespace {

// The spam copy has an RFC 2047 encoded Subject, a charset in Content-Type, a body line that looks
// like markup, and CRLF line ends. That lets the reading test tell decoded text from raw source
// and plain text from rendered markup. The Save and Restore test compares these exact bytes.
const QByteArray spamMessage =
    "From: Shop <shop@spam.example>\r\nTo: me@home.example\r\nSubject: =?UTF-8?B?5YWN6LK7?= offer\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBuy now.\r\n<b>not markup</b>\r\n";
// A plain message with no MIME headers. Its subject contains "prize", the text of the Subject rule
// that init adds, so this copy stands for a removal by a Subject rule.
const QByteArray prizeMessage = "From: win@lottery.example\r\nTo: me@home.example\r\nSubject: You won a prize\r\n\r\nClaim it.\r\n";

}  // namespace

// init gives each test a fresh database and store holding two copies and two remove rules; cleanup
// tears them down. The class's fields carry that state between the two slots.
class RemovedMailWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dataDir;
  std::unique_ptr<keldraDatabase> db;
  std::unique_ptr<RemovedMailStore> store;
  // Incremented by each init and used in both the run directory and the database name, so no test
  // opens a file left by an earlier one.
  int runs = 0;

  // Files the raw bytes in the store first, then records the metadata under the id the store
  // returned. If filing fails, the QVERIFY2 returns from this helper with the store's error text
  // and no record is written.
  void fileCopy(const QByteArray& message, const QDateTime& when, const QString& from, const QString& subject,
                const QString& mark, const QString& rule) {
    QString error;
    const std::optional<QString> id = store->file(message, &error);
    QVERIFY2(id, qPrintable(error));
    RemovedCopy copy;
    copy.id = *id;
    copy.removed = when;
    copy.from = from;
    copy.to = QStringLiteral("me@home.example");
    copy.subject = subject;
    copy.mark = mark;
    copy.rule = rule;
    copy.size = message.size();
    QVERIFY(store->record({copy}, &error));
  }

  // Collects one column in display order, so a whole column can be compared with one QStringList.
  static QStringList column(QTableWidget* list, int column) {
    QStringList texts;
    for (int row = 0; row < list->rowCount(); ++row) texts << list->item(row, column)->text();
    return texts;
  }

 private slots:
  // The Config row names /bin/true as the mail program, so Restore has a program that exists. The
  // prize copy is removed a day before the spam copy, so a newest-first list puts the spam copy in
  // row 0 and the prize in row 1.
  void init() {
    QVERIFY(dataDir.isValid());
    const QString dir = dataDir.filePath(QStringLiteral("run%1").arg(runs++));
    QVERIFY(QDir().mkpath(dir));
    db = std::make_unique<keldraDatabase>(dbReadWrite, 1048576, 4194304, 65536, 1);
    const std::string name = "removedwindow" + std::to_string(QCoreApplication::applicationPid()) + "_" + std::to_string(runs);
    QVERIFY(db->open(name.c_str(), (dir + QStringLiteral("/db.kld")).toStdString().c_str()));
    Config config = firstRunConfig();
    config.emailProgram = "/bin/true";
    insertConfig(*db, config);
    insertRule<EmailFrom>(*db, "spam.example", true);
    insertRule<EmailSubject>(*db, "prize", true);
    db->commit();
    store = std::make_unique<RemovedMailStore>(removedMailDirectory(*db));
    fileCopy(prizeMessage, QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC), QStringLiteral("win@lottery.example"),
             QStringLiteral("You won a prize"), QStringLiteral("Sub"), QStringLiteral("prize"));
    fileCopy(spamMessage, QDateTime(QDate(2026, 12, 2), QTime(9, 0), Qt::UTC), QStringLiteral("shop@spam.example"),
             QStringLiteral("免費 offer"), QStringLiteral("From"), QStringLiteral("spam.example"));
  }
  // The store is reset before the database it was built from is closed and released.
  void cleanup() {
    store.reset();
    db->close();
    db.reset();
  }

  // Column 1 is From, 3 is Subject and 4 joins the mark and its rule. Typing "PRIZE" still finds
  // the prize copy, so the search ignores case. Clearing the search brings both rows back.
  void listsNewestFirstAndSearches() {
    TRemovedMailForm form(*db);
    QCOMPARE(form.windowTitle(), QStringLiteral("Removed Mail"));
    QCOMPARE(column(form.list, 1), (QStringList{"shop@spam.example", "win@lottery.example"}));
    QCOMPARE(column(form.list, 3), (QStringList{"免費 offer", "You won a prize"}));
    QCOMPARE(column(form.list, 4), (QStringList{"From: spam.example", "Sub: prize"}));
    QTest::keyClicks(form.search, QStringLiteral("PRIZE"));
    QCOMPARE(column(form.list, 1), QStringList{"win@lottery.example"});
    form.search->clear();
    QCOMPARE(form.list->rowCount(), 2);
  }

  // Each handler is queued with onNextModal before the action that opens the window. The handler
  // sets its flag and closes the window; the flag is checked once the click or key returns.
  void readsACopyDecodedAndAsItsSource() {
    TRemovedMailForm form(*db);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    bool decoded = false;
    onNextModal<TReadMessageForm>([&](TReadMessageForm* window) {
      // The decoded Subject in a PlainText label, and a body showing the "<b>" line as text, show
      // that nothing of the message is rendered as markup.
      decoded = window->subject->text() == QStringLiteral("免費 offer") &&
                window->from->text() == QStringLiteral("Shop <shop@spam.example>") &&
                window->msg->toPlainText() == QStringLiteral("Buy now.\n<b>not markup</b>") &&
                window->subject->textFormat() == Qt::PlainText;
      window->cancelButton->click();
    });
    form.list->setFocus();
    QTest::keyClick(form.list, Qt::Key_Return);  // Enter reads the chosen copy
    QVERIFY(decoded);

    bool source = false;
    onNextModal<TReadMessageForm>([&](TReadMessageForm* window) {
      // The source view shows the raw header lines, with CRLF read back as newlines, and hides the
      // attachment control.
      source = window->attachment->isHidden() &&
               window->msg->toPlainText().startsWith(QStringLiteral("From: Shop <shop@spam.example>\nTo:"));
      window->cancelButton->click();
    });
    form.sourceButton->click();
    QVERIFY(source);
  }

  // chooseSaveFile and startProgram stand in for the file dialog and the process start. The save
  // stub gives a path only when the suggested name ends in ".eml", so a wrong suggestion leaves no
  // file to open.
  void savesAndRestoresTheMessageAsTheServerSentIt() {
    TRemovedMailForm form(*db);
    const QString target = dataDir.filePath(QStringLiteral("saved%1.eml").arg(runs));
    form.chooseSaveFile = [&](const QString& suggested) {
      return suggested.endsWith(QStringLiteral(".eml")) ? target : QString();
    };
    form.saveButton->click();
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), spamMessage);

    QString program, file;
    form.startProgram = [&](const QString& p, const QString& f) {
      program = p;
      file = f;
    };
    form.restoreButton->click();
    QCOMPARE(program, QStringLiteral("/bin/true"));
    QVERIFY(file.endsWith(QStringLiteral(".eml")));
    QFile restored(file);
    QVERIFY(restored.open(QIODevice::ReadOnly));
    QCOMPARE(restored.readAll(), spamMessage);
    // Mask 0x0077 covers the group and other bits of QFileDevice::Permissions, so the restored
    // file must be readable by its owner alone.
    QCOMPARE(restored.permissions() & 0x0077, QFileDevice::Permissions());

    // Without a mail program the file is still written, and the user told where.
    Settings settings = *readSettings(*db);
    // With a mail program path that does not exist, Restore must not call startProgram. The queued
    // Yes answers the box that tells the user where the file was saved.
    settings.emailProgram = "/nonexistent/mailer";
    QVERIFY(writeSettings(*db, settings));
    db->commit();
    program.clear();
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    form.restoreButton->click();
    QVERIFY(program.isEmpty());
    QVERIFY(TYesNoForm::lastText().startsWith(QStringLiteral("The message was saved as ")));
  }

  void deletesACopyAndTheRuleThatRemovedIt() {
    TRemovedMailForm form(*db);
    // Newest first puts the prize copy in row 1; it was removed by the Subject rule "prize".
    form.list->selectRow(1);  // the prize
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    form.deleteRuleButton->click();
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Delete the rule 'Sub: prize'?"));
    {
      keldraCursor<EmailSubject> rules(dbCursorForReading, db.get());
      QCOMPARE(rules.select(), 0u);
      keldraCursor<EmailFrom> from(dbCursorForReading, db.get());
      // Only the Subject table loses its rule; the From rule is untouched.
      QCOMPARE(from.select(), 1u);
    }
    db->commit();
    // Deleting a rule leaves the copy it removed in the list.
    QCOMPARE(form.list->rowCount(), 2);  // the copy stays

    // No keeps both rows. Yes then removes the selected prize copy from the list and from the
    // store, which then lists one copy.
    TYesNoForm::queueAnswer(TYesNoForm::ResultNo);
    form.deleteButton->click();
    QCOMPARE(form.list->rowCount(), 2);
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    form.deleteButton->click();
    QCOMPARE(column(form.list, 1), QStringList{"shop@spam.example"});
    QCOMPARE(store->list().size(), size_t(1));
  }
};

QTEST_MAIN(RemovedMailWindowTest)
#include "removedmailwindow_test.moc"
