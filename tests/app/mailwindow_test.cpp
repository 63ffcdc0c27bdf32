// The main window's mail flows driven offscreen against Dovecot and a scripted server:
// receive fills the grid, filter empties it, a double click reads a message, and the
// guard that keeps every other command away while an operation runs.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <string>

#include "addfilterform.h"
#include "configform.h"
#include "mailoperations.h"
#include "mailserver.h"
#include "mainform.h"
#include "messagegrid.h"
#include "modaldriver.h"
#include "pop3client.h"
#include "readmessageform.h"
#include "removedmailform.h"
#include "samplemail.h"
#include "tables.h"
#include "testsupport.h"
#include "yesnoform.h"

using testsupport::mailMessage;
using Fault = testsupport::ScriptedPop3Server::Fault;

// The slots share one mail server and a recording proxy in front of it, both made in initTestCase.
// Tests that need refused, slow or silent replies start a scripted server of their own.
class MailWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dataDir;
  QString previousDirectory;
  std::unique_ptr<testsupport::DovecotServer> dovecot;
  // Relays to the server and records the client's commands, so a test can compare the exact POP3
  // session.
  std::unique_ptr<testsupport::RecordingProxy> proxy;
  int runs = 0;

  // A started window over a fresh database whose settings point at `port`.
  struct Run {
    keldraDatabase db{dbReadWrite, 1048576, 4194304, 65536, 1};
    std::unique_ptr<TMainForm> form;
    QStringList errors;
    Run(const std::string& name, uint16_t port) : form(std::make_unique<TMainForm>(db, name)) {
      form->showError = [this](const QString& text) { errors << text; };
      form->show();
      QVERIFY(QTest::qWaitForWindowExposed(form.get()));
      QVERIFY(QTest::qWaitFor([&] { return form->startupState() == TMainForm::StartupState::running; }, 10000));
      {
        keldraCursor<Config> config(dbCursorForUpdate, &db);
        QVERIFY(selectConfig(config) == 1);
        config->server = "127.0.0.1";
        // int16_t(port) keeps the port's low 16 bits, so a port above 32767 is stored as a
        // negative number: 40000 becomes -25536.
        config->port = int16_t(port);
        config->username = "filter";
        config->password = "secret";
        config->security = "None";
        config.update();
      }
      db.commit();
    }
    ~Run() {
      form->close();
      db.close();
    }
    void addRule(const char* text) {
      insertRule<EmailFrom>(db, text, true);
      // Committed at once, before the next receive reads the rules.
      db.commit();
    }
  };

  std::string uniqueName() {
    return "mailwindow" + std::to_string(QCoreApplication::applicationPid()) + "_" + std::to_string(runs++);
  }

  static QStringList gridColumn(TMessageGrid* grid, int column) {
    QStringList texts;
    // Row 0 holds the headings, so rows start at 1; cell takes the column first, then the row.
    for (int row = 1; row < grid->rowCount(); ++row) texts << grid->cell(column, row);
    return texts;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dataDir.isValid());
    previousDirectory = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dataDir.path()));
    dovecot = std::make_unique<testsupport::DovecotServer>();
    proxy = std::make_unique<testsupport::RecordingProxy>(dovecot->port());
  }
  void cleanupTestCase() {
    // The proxy goes first, because it forwards to the server.
    proxy.reset();
    dovecot.reset();
    QDir::setCurrent(previousDirectory);
  }

  void receiveFillsTheGridReadShowsAMessageAndFilterEmptiesIt() {
    dovecot->setMessages({mailMessage("alice@friends.example", "me@home.example", "Lunch"),
                          mailMessage("shop@spam.example", "me@home.example", "特價 Offer"),
                          testsupport::messageWithAttachments()});
    Run run(uniqueName(), proxy->port());
    run.addRule("spam.example");
    TMainForm& form = *run.form;

    QTest::keyClick(&form, Qt::Key_F2);
    // The marked message 2 is listed last, after messages 1 and 3, and only its column 4 reads
    // "From".
    QCOMPARE(gridColumn(form.grid, 0), (QStringList{"1", "3", "2"}));
    QCOMPARE(gridColumn(form.grid, 1), (QStringList{"alice@friends.example", "carol@example.org", "shop@spam.example"}));
    QCOMPARE(form.grid->cell(3, 3), QStringLiteral("特價 Offer"));
    QCOMPARE(gridColumn(form.grid, 4), (QStringList{"", "", "From"}));
    QCOMPARE(form.statusText(0), QStringLiteral("Message received: 3"));
    QCOMPARE(form.statusText(1), QStringLiteral("To be removed: 1"));
    QCOMPARE(form.statusText(2), QStringLiteral("Remained message: 2"));
    QCOMPARE(form.removeCount(), 1);
    QVERIFY(!form.ProgressBar1->isVisible());
    QVERIFY(run.errors.isEmpty());

    // A double click on the ID cell shows the decoded message with its attachments.
    bool seen = false;
    onNextModal<TReadMessageForm>(
        [](TReadMessageForm* window) {
          QCOMPARE(window->windowTitle(), QStringLiteral("Read Message"));
          QCOMPARE(window->from->text(), QStringLiteral("Carol <carol@example.org>"));
          QCOMPARE(window->from->textFormat(), Qt::PlainText);
          QCOMPARE(window->subject->text(), QStringLiteral("Photos from the trip"));
          QVERIFY(window->attachment->isVisibleTo(window));
          QCOMPARE(window->attachment->toPlainText(), QStringLiteral("beach.jpg\n行程.pdf"));
          QCOMPARE(window->msg->toPlainText(), QStringLiteral("Here are the photos.\nSee you soon."));
          window->cancelButton->click();
        },
        &seen);
    // The grid turns mouse double clicks into this signal (its own tests show it).
    emit form.grid->gridDblClick(0, 2);
    // seen tells whether the callback ran, so a window that never opened fails here rather than
    // passing silently.
    QVERIFY(seen);

    // Forgets the receive's commands, so only the filter's session is compared.
    proxy->clear();
    form.filterAction->trigger();  // F3
    QCOMPARE(form.grid->rowCount(), 1);
    QCOMPARE(form.statusText(2), QStringLiteral("Mailbox filtered.  Press [Receive] to receive the email again."));
    QCOMPARE(form.statusText(1), QStringLiteral("To be removed: 1"));
    // Waits for the proxy to finish relaying before its commands are read.
    QVERIFY(proxy->waitIdle());
    // Message 2 is fetched with RETR before DELE removes it, and that copy is what F6 lists
    // afterwards.
    QCOMPARE(proxy->commands(),
             (std::vector<std::string>{"USER filter", "PASS secret", "CAPA", "UIDL", "RETR 2", "DELE 2", "QUIT"}));
    QCOMPARE(dovecot->messages().size(), size_t(2));
    QVERIFY(run.errors.isEmpty());

    // F6: the removed message is kept and listed.
    QStringList kept;
    onNextModal<TRemovedMailForm>([&](TRemovedMailForm* window) {
      for (const RemovedCopy& copy : window->shownCopies()) kept << copy.from + QLatin1Char('|') + copy.subject;
      window->closeButton->click();
    });
    form.removedAction->trigger();
    QCOMPARE(kept, QStringList{"shop@spam.example|特價 Offer"});
  }

  // The account typed into the configuration window, on a port above 32767 (the
  // kernel's ephemeral ports all are), is the one the receive logs in to.
  void aPortAbove32767TypedInTheConfigurationWorks() {
    dovecot->setMessages({mailMessage("a@x.example", "me@home.example", "Hello")});
    // The proxy's port comes from the kernel's ephemeral range, so it is above 32767.
    QVERIFY(proxy->port() > 32767);
    keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
    TMainForm form(db, uniqueName());
    // Any error shown fails the test.
    form.showError = [](const QString& text) { QFAIL(qPrintable(text)); };
    form.show();
    QVERIFY(QTest::qWaitFor([&] { return form.startupState() == TMainForm::StartupState::running; }, 10000));
    const uint16_t port = proxy->port();
    onNextModal<TConfigForm>([port](TConfigForm* window) {
      window->pop3Server->setText(QStringLiteral("127.0.0.1"));
      window->port->setText(QString::number(port));
      window->username->setText(QStringLiteral("filter"));
      window->password->setText(QStringLiteral("secret"));
      window->security->setCurrentText(QStringLiteral("None"));
      window->okButton->click();
    });
    form.configAction->trigger();
    form.receiveAction->trigger();
    // The heading row plus the one message.
    QCOMPARE(form.grid->rowCount(), 2);
    QCOMPARE(form.grid->cell(3, 1), QStringLiteral("Hello"));
    form.close();
    db.close();
  }

  // A certificate that does not verify: the window asks, remembers the answer, and the
  // receive goes on; the configuration window's test then passes without asking.
  void anUnverifiedCertificateIsTrustedOnTheUsersWord() {
    testsupport::TestCertificates certificates;
    testsupport::DovecotServer server(certificates.server("selfsigned"));
    server.setMessages({mailMessage("a@x.example", "me@home.example", "Secured")});
    Run run(uniqueName(), server.tlsPort());
    {
      keldraCursor<Config> config(dbCursorForUpdate, &run.db);
      selectConfig(config);
      config->security = "SSL/TLS";
      config.update();
    }
    run.db.commit();
    TMainForm& form = *run.form;
    // The queued Yes answers the question about the self-signed certificate.
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    form.receiveAction->trigger();
    QVERIFY2(TYesNoForm::lastText().contains(QStringLiteral("self-signed")), qPrintable(TYesNoForm::lastText()));
    QVERIFY(TYesNoForm::lastText().contains(QStringLiteral("SHA-256")));
    QCOMPARE(form.grid->cell(3, 1), QStringLiteral("Secured"));
    QVERIFY(run.errors.isEmpty());

    QString report;
    onNextModal<TConfigForm>([&](TConfigForm* window) {
      QCOMPARE(window->security->currentText(), QStringLiteral("SSL/TLS"));
      // Answers the result message; the test itself asks nothing about the certificate again.
      TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
      window->testButton->click();
      report = TYesNoForm::lastText();
      // Choosing STARTTLS with port 995 suggests 110 and back.
      window->port->setText(QStringLiteral("995"));
      window->security->setCurrentIndex(1);
      emit window->security->activated(1);
      QCOMPARE(window->port->text(), QStringLiteral("110"));
      window->security->setCurrentIndex(2);
      emit window->security->activated(2);
      QCOMPARE(window->port->text(), QStringLiteral("995"));
      window->cancelButton->click();
    });
    form.configAction->trigger();
    QCOMPARE(report, QStringLiteral("Login succeeded: 1 messages waiting."));

    // Another certificate where this one was trusted: the question shows both
    // fingerprints; No refuses it, Yes trusts the new one.
    const std::string before = trustedCertificate(run.db, "127.0.0.1", server.tlsPort()).fingerprint;
    trustFingerprint(run.db, "127.0.0.1", server.tlsPort(), std::string(64, 'a'));
    run.db.commit();
    TYesNoForm::queueAnswer(TYesNoForm::ResultNo);
    form.receiveAction->trigger();
    QVERIFY2(TYesNoForm::lastText().contains(QStringLiteral("CHANGED")), qPrintable(TYesNoForm::lastText()));
    // The stored fake fingerprint, shown in upper case with colons.
    QVERIFY(TYesNoForm::lastText().contains(QStringLiteral("AA:AA:AA")));
    // No left the stored fingerprint as it was.
    QCOMPARE(trustedCertificate(run.db, "127.0.0.1", server.tlsPort()).fingerprint, std::string(64, 'a'));
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    form.receiveAction->trigger();
    // Yes stored the server's own fingerprint again.
    QCOMPARE(trustedCertificate(run.db, "127.0.0.1", server.tlsPort()).fingerprint, before);
    run.db.commit();
    QCOMPARE(form.grid->cell(3, 1), QStringLiteral("Secured"));
  }

  // While a receive waits for a slow server the window paints, refuses every other
  // command, and Esc cancels: no QUIT, so nothing is deleted.
  void escCancelsAndOtherCommandsAreRefusedMeanwhile() {
    testsupport::ScriptedPop3Server server({mailMessage("a@spam.example", "me@home.example", "One"),
                                            mailMessage("b@spam.example", "me@home.example", "Two")});
    // The header request for message 2 is held for 4 seconds, long enough for the checks at 400 ms
    // to run while the receive waits.
    server.setFaultHook([](const std::string& line) { return line == "TOP 2 0" ? Fault::delayBy(4000) : Fault{}; });
    Run run(uniqueName(), server.port());
    run.addRule("spam.example");
    TMainForm& form = *run.form;

    bool checked = false;
    // Given &form as context, this runs inside the event loop that the receive keeps turning,
    // since the F2 key press returns only after the receive ends.
    QTimer::singleShot(400, &form, [&] {
      QVERIFY(form.operationRunning());
      QVERIFY(form.ProgressBar1->isVisible());
      // The bar is at 2 while the second message's TOP is held.
      QCOMPARE(form.ProgressBar1->value(), 2);
      QVERIFY(form.stopButton->isVisible());
      for (QAction* action : form.ActionList1) QVERIFY(!action->isEnabled());
      // Refused: a second receive and a double click.
      form.receiveActionExecute();
      form.gridDblClick(0, 1);
      // Neither refused command opened a window.
      QVERIFY(QApplication::activeModalWidget() == nullptr);
      QTest::keyClick(&form, Qt::Key_Escape);
      checked = true;
    });
    QTest::keyClick(&form, Qt::Key_F2);
    QVERIFY(checked);
    QVERIFY(!form.operationRunning());
    QVERIFY(!form.stopButton->isVisible());
    QVERIFY(form.receiveAction->isEnabled());
    QVERIFY(!form.ProgressBar1->isVisible());
    QCOMPARE(form.grid->cell(1, 1), QStringLiteral("a@spam.example"));
    QVERIFY(run.errors.isEmpty());
    QVERIFY(server.waitIdle());
    const auto commands = server.commands();
    // The session ends at the held TOP with no QUIT, and the server still has both messages.
    QCOMPARE(commands.back(), std::string("TOP 2 0"));
    QCOMPARE(server.messages().size(), size_t(2));
  }

  // Esc leaves the rows this receive listed and no other; an ERROR row is never made
  // into a rule of "error" at once; a rule that would mark most of the list is asked
  // about.
  void anUnfinishedReceiveAndErrorRowsInTheWindow() {
    testsupport::ScriptedPop3Server server({mailMessage("a@spam.example", "me@home.example", "One"),
                                            mailMessage("b@x.example", "me@home.example", "Two"),
                                            mailMessage("c@x.example", "me@home.example", "Three"),
                                            mailMessage("d@x.example", "me@home.example", "Four")});
    Run run(uniqueName(), server.port());
    TMainForm& form = *run.form;
    form.receiveAction->trigger();
    // Heading row plus the four messages.
    QCOMPARE(form.grid->rowCount(), 5);

    // The next receive: message 1 refused, stopped by Esc at message 3.
    server.setFaultHook([](const std::string& line) {
      if (line == "TOP 1 0") return Fault::replyWith("-ERR no such message");
      return line == "TOP 3 0" ? Fault::delayBy(4000) : Fault{};
    });
    QTimer::singleShot(400, &form, [&] { QTest::keyClick(&form, Qt::Key_Escape); });
    form.receiveAction->trigger();
    QCOMPARE(gridColumn(form.grid, 0), (QStringList{"1", "2"}));
    // Message 1's refused TOP gives an ERROR row; the Esc during message 3 leaves only messages 1
    // and 2 listed.
    QCOMPARE(gridColumn(form.grid, 1), (QStringList{"ERROR", "b@x.example"}));
    QCOMPARE(gridColumn(form.grid, 4), (QStringList{"", ""}));
    QCOMPARE(form.statusText(2), QStringLiteral("Remained message: 2 (the receive stopped after 2 of 4 emails)"));

    form.fromAdd = true;
    bool dialog = false;
    onNextModal<TAddFilterForm>([](TAddFilterForm* window) { window->cancelButton->click(); }, &dialog);
    form.grid->selectRow(0);  // as the double click's first click does
    // Column 1 of the ERROR row with fromAdd on opens the add-filter window instead of adding a
    // rule at once; cancelling it leaves the table empty, as the count below shows.
    form.gridDblClick(1, 1);
    QVERIFY(dialog);
    {
      keldraCursor<EmailFrom> rules(dbCursorForReading, &run.db);
      QCOMPARE(rules.select(), 0u);
    }
    run.db.commit();

    // The user's own address double-clicked in the To column: asked first, F12 keeps
    // everything as it was.
    server.setFaultHook(nullptr);
    form.receiveAction->trigger();
    QCOMPARE(form.grid->rowCount(), 5);
    form.toAdd = true;
    TYesNoForm::queueAnswer(TYesNoForm::ResultNo);
    // Column 2 of row 1 is the To address that all four messages share, so the rule would mark 4
    // of 4.
    form.gridDblClick(2, 1);
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("This rule marks 4 of the 4 listed messages. Add it?"));
    QCOMPARE(gridColumn(form.grid, 4), (QStringList{"", "", "", ""}));
    QCOMPARE(form.statusText(1), QStringLiteral("To be removed: 0"));
  }

  void closingDuringAnOperationCancelsItFirst() {
    testsupport::ScriptedPop3Server server({mailMessage("a@spam.example", "me@home.example", "One")});
    server.setFaultHook([](const std::string& line) { return line == "TOP 1 0" ? Fault::delayBy(4000) : Fault{}; });
    Run run(uniqueName(), server.port());
    TMainForm& form = *run.form;
    QTimer::singleShot(300, &form, [&] {
      // Closing is put off while the receive runs.
      form.close();
      QVERIFY(form.isVisible());  // not yet: the operation ends first
    });
    QTest::keyClick(&form, Qt::Key_F2);
    QTRY_VERIFY(!form.isVisible());
    // The actions stay disabled while the window closes.
    for (QAction* action : form.ActionList1) QVERIFY(!action->isEnabled());
    QVERIFY(server.waitIdle());
    // No QUIT followed the held TOP.
    QCOMPARE(server.commands().back(), std::string("TOP 1 0"));
  }

  void aServerThatStopsAnsweringIsReportedAndTheWindowStaysUsable() {
    testsupport::ScriptedPop3Server server({mailMessage("a@x.example", "me@home.example", "One")});
    server.setFaultHook([](const std::string& line) { return line == "STAT" ? Fault::staySilent() : Fault{}; });
    Run run(uniqueName(), server.port());
    TMainForm& form = *run.form;
    // A 300 ms read timeout makes the silent STAT fail quickly.
    form.POP->setReadTimeout(300);
    QTest::keyClick(&form, Qt::Key_F2);
    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors[0].contains(QStringLiteral("did not answer")), qPrintable(run.errors[0]));
    QVERIFY(form.receiveAction->isEnabled());
    // After the timeout the connection is dropped, and receive can be used again.
    QVERIFY(!form.POP->isConnected());
  }

  void executeStartsTheMailProgramAndCloses() {
    // Port 1: no server is contacted here.
    Run run(uniqueName(), 1);
    TMainForm& form = *run.form;
    QStringList started;
    // Records the path instead of starting a program.
    form.startProgram = [&](const QString& path) { started << path; };
    auto setProgram = [&](const char* path) {
      {
        keldraCursor<Config> config(dbCursorForUpdate, &run.db);
        selectConfig(config);
        config->emailProgram = path;
        config.update();
      }
      run.db.commit();
    };
    setProgram("/nonexistent/mailer");
    form.executeAction->trigger();  // a missing program: nothing happens
    QVERIFY(started.isEmpty());
    QVERIFY(form.isVisible());
    setProgram("/bin/true");
    form.executeAction->trigger();
    QCOMPARE(started, QStringList{"/bin/true"});
    // Starting the program closes the window.
    QVERIFY(!form.isVisible());
  }

  void receiveWithoutAServerAsksForTheSettings() {
    keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
    TMainForm form(db, uniqueName());
    form.show();
    QVERIFY(QTest::qWaitFor([&] { return form.startupState() == TMainForm::StartupState::running; }, 10000));
    // No server is set up, so F2 shows a message; this Yes answers it.
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    QTest::keyClick(&form, Qt::Key_F2);
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Please press [Config] button to config the POP3 server."));
    // Only the heading row: nothing was received.
    QCOMPARE(form.grid->rowCount(), 1);
    form.close();
    db.close();
  }
};

// Runs the private slots in order with an application object built first.
QTEST_MAIN(MailWindowTest)
#include "mailwindow_test.moc"
