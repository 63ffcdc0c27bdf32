// The main window driven for real, offscreen: start-up and closing through showing and
// closing it, its actions and keys, the help file, the status and progress bars, and
// minimising to the tray.
#include "mainform.h"
#include "removedmailform.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <memory>

#include "backupform.h"
#include "configform.h"
#include "messagegrid.h"
#include "modaldriver.h"
#include "tables.h"
#include "yesnoform.h"

namespace {

// Each Run builds its own read-write database object, so two windows in one test never share an
// object. Two Runs given the same name still reach the same stored data.
std::unique_ptr<keldraDatabase> newDatabase() {
  return std::make_unique<keldraDatabase>(dbReadWrite, 1048576, 4194304, 65536, 1);
}

// Closes whatever modal window appears and remembers that one did, so that a test
// that expects no message cannot hang on one.
class ModalWatch : public QObject {
 public:
  // Every 20 ms the timer closes whatever modal widget is active and records that one appeared.
  // The timer only fires while the test spins the event loop, for example in QTest::qWait, so a
  // check made after such a wait covers that whole stretch.
  ModalWatch() {
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        seen = true;
        modal->close();
      }
    });
    timer.start();
  }
  bool seen = false;

 private:
  // The timer is owned by the watch, so the polling stops when the watch goes out of scope at the
  // end of the test.
  QTimer timer;
};

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

 private:
  // initTestCase makes this directory the current one. Database files named only by uniqueName(),
  // and the junk file written relative to it in failedOpenShowsMessageAndStoresNothing, all land
  // here.
  QTemporaryDir dataDir;
  QString previousDirectory;
  // Only uniqueName() advances this counter, so each call yields a new name. For example, with pid
  // 4242 the first two calls give "mainform4242_0" and then "mainform4242_1".
  int runs = 0;

  std::string uniqueName() {
    return "mainform" + std::to_string(QCoreApplication::applicationPid()) + "_" + std::to_string(runs++);
  }

  // A window over a fresh database object, shown and started.
  struct Run {
    // db is declared before form, so it is built first and can be handed to the form's
    // constructor. Members are destroyed in reverse order, so the form goes before the database it
    // refers to.
    std::unique_ptr<keldraDatabase> db = newDatabase();
    std::unique_ptr<TMainForm> form;
    QList<QUrl> opened;
    Run(const std::string& name) : form(std::make_unique<TMainForm>(*db, name)) {
      // With no listed directories, the help lookup finds nothing unless a test puts a manual in a
      // place it checks.
      form->helpDirectories.clear();
      // Opening a document only records the URL and reports success, so no viewer is launched and
      // tests can compare the list.
      form->openDocument = [this](const QUrl& url) {
        opened << url;
        return true;
      };
    }
  };

  // Showing the window starts it up. The wait ends as soon as the state leaves notStarted, within
  // 10 s. The result is true only if that state is running, so a failed start returns false rather
  // than timing out.
  static bool start(Run& run) {
    run.form->show();
    return QTest::qWaitFor([&] { return run.form->startupState() != TMainForm::StartupState::notStarted; }, 10000) &&
           run.form->startupState() == TMainForm::StartupState::running;
  }

  // The cursor lives in its own scope so it is gone before commit ends the read. select() gives
  // the number of records of type T.
  template <class T>
  static uint32_t count(keldraDatabase& db) {
    uint32_t n = 0;
    {
      keldraCursor<T> cursor(dbCursorForReading, &db);
      n = cursor.select();
    }
    db.commit();
    return n;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dataDir.isValid());
    previousDirectory = QDir::currentPath();
    // Switching the current directory keeps every database file this test makes inside the
    // temporary directory, which is deleted with dataDir.
    QVERIFY(QDir::setCurrent(dataDir.path()));
  }
  void cleanupTestCase() { QDir::setCurrent(previousDirectory); }

  // The first start stores 5 column widths and one Config record. Exit must save the two changed
  // widths and disable every action in ActionList1. Closing the database before the second Run
  // reopens the same name ensures the second window reads what was stored. Column 1 keeps the
  // default 180, and the record counts stay 5 and 1, so a restart adds nothing.
  void firstShowStoresDefaultsAndWidthsSurviveARestart() {
    const std::string name = uniqueName();
    {
      Run first(name);
      QVERIFY(start(first));
      QCOMPARE(count<ColumnWidth>(*first.db), 5u);
      QCOMPARE(count<Config>(*first.db), 1u);
      first.form->grid->setGridColumnWidth(2, 222);
      first.form->grid->setGridColumnWidth(3, 40);
      first.form->exitAction->trigger();
      QVERIFY(!first.form->isVisible());
      for (QAction* action : first.form->ActionList1) QVERIFY2(!action->isEnabled(), qPrintable(action->objectName()));
      first.db->close();
    }
    Run second(name);
    QVERIFY(start(second));
    QCOMPARE(second.form->grid->gridColumnWidth(1), 180);
    QCOMPARE(second.form->grid->gridColumnWidth(2), 222);
    QCOMPARE(second.form->grid->gridColumnWidth(3), 40);
    QCOMPARE(count<ColumnWidth>(*second.db), 5u);
    QCOMPARE(count<Config>(*second.db), 1u);
    second.form->close();
  }

  void failedOpenShowsMessageAndStoresNothing() {
    const std::string name = uniqueName();
    // 8192 bytes of 'x' under the database's file name make the open fail. The test then checks
    // the file is left byte for byte as written.
    QFile junk(QString::fromStdString(name + ".kld"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    const QByteArray garbage(8192, 'x');
    junk.write(garbage);
    junk.close();

    Run run(name);
    // The answer is queued before show() because the failure message appears during start-up.
    TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    run.form->show();
    QTRY_VERIFY_WITH_TIMEOUT(run.form->startupState() == TMainForm::StartupState::failed, 10000);
    QCOMPARE(TYesNoForm::lastText(), QStringLiteral("Fail to open the database."));
    QTRY_VERIFY(!run.form->isVisible());
    QVERIFY(!run.db->isOpen());
    QVERIFY(junk.open(QIODevice::ReadOnly));
    QCOMPARE(junk.readAll(), garbage);
  }

  // Nothing is written to any directory, and helpDirectories was cleared by Run, so there is no
  // manual to find. The watch confirms that no message box appeared in its place either.
  void helpWithoutManualDoesNothing() {
    Run run(uniqueName());
    QVERIFY(start(run));
    ModalWatch watch;
    run.form->helpAction->trigger();
    QTest::qWait(100);
    QVERIFY(run.opened.isEmpty());
    QVERIFY(!watch.seen);
    run.form->close();
  }

  void helpOpensTheManual_data() {
    QTest::addColumn<bool>("inHome");  // in the database's directory, else in a listed one
    QTest::newRow("home directory") << true;
    QTest::newRow("share directory") << false;
  }
  // The manual sits either in the database's home directory or in the second listed directory. The
  // first listed directory, which does not exist, must be skipped. Exactly one URL, pointing at
  // the file, is expected.
  void helpOpensTheManual() {
    QFETCH(bool, inHome);
    QTemporaryDir shareDir;
    Run run(uniqueName());
    QVERIFY(start(run));
    const QString base = inHome ? QString::fromStdString(run.db->homeDirectory()) : shareDir.path();
    QVERIFY(QDir(base).mkpath(QStringLiteral("help")));
    const QString manual = base + QStringLiteral("/help/manual.htm");
    QFile file(manual);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("<html></html>");
    file.close();
    run.form->helpDirectories = {QStringLiteral("/nonexistent"), shareDir.path()};

    run.form->helpAction->trigger();
    QCOMPARE(run.opened, QList<QUrl>{QUrl::fromLocalFile(manual)});
    run.form->close();
    // The home directory outlives the test, unlike shareDir, so the manual written there is
    // removed to keep later rows and tests from finding it.
    if (inHome) QFile::remove(manual);
  }

  void functionKeysTriggerTheirActions_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("button");
    QTest::newRow("F1") << int(Qt::Key_F1) << "helpAction" << "Help F1" << "helpButton";
    QTest::newRow("F2") << int(Qt::Key_F2) << "receiveAction" << "Receive F2" << "accCatButton";
    QTest::newRow("F3") << int(Qt::Key_F3) << "filterAction" << "Filter F3" << "BitBtn4";
    QTest::newRow("F4") << int(Qt::Key_F4) << "executeAction" << "Execute F4" << "BitBtn1";
    QTest::newRow("F5") << int(Qt::Key_F5) << "configAction" << "Config F5" << "addGeneralLedgerButton";
    QTest::newRow("F6") << int(Qt::Key_F6) << "removedAction" << "Removed F6" << "removedButton";
    QTest::newRow("F10") << int(Qt::Key_F10) << "backupAction" << "Backup F10" << "backupButton";
    QTest::newRow("F12") << int(Qt::Key_F12) << "exitAction" << "Exit F12" << "exitButton";
  }
  // Each row checks three things: the action's caption, that the named tool button is bound to the
  // action through defaultAction, and that the key pressed in the grid fires the action once. The
  // modal handlers are set up before the key press so that any dialog the action opens is
  // dismissed and keyClick can return.
  void functionKeysTriggerTheirActions() {
    QFETCH(int, key);
    QFETCH(QString, action);
    QFETCH(QString, caption);
    QFETCH(QString, button);
    Run run(uniqueName());
    QVERIFY(start(run));
    run.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(run.form.get()));

    auto* act = run.form->findChild<QAction*>(action);
    QVERIFY(act != nullptr);
    QCOMPARE(act->text(), caption);
    auto* btn = run.form->findChild<QToolButton*>(button);
    QVERIFY(btn != nullptr);
    QCOMPARE(btn->defaultAction(), act);

    QSignalSpy triggered(act, &QAction::triggered);
    // Receive and filter tell that no mailbox is configured yet.
    if (action == QLatin1String("receiveAction") || action == QLatin1String("filterAction")) {
      TYesNoForm::queueAnswer(TYesNoForm::ResultYes);
    }
    if (action == QLatin1String("configAction")) {
      onNextModal<TConfigForm>([](TConfigForm* window) { window->cancelButton->click(); });
    }
    if (action == QLatin1String("removedAction")) {
      onNextModal<TRemovedMailForm>([](TRemovedMailForm* window) { window->closeButton->click(); });
    }
    if (action == QLatin1String("backupAction")) {
      onNextModal<TBackupForm>([](TBackupForm* window) {
        QVERIFY(!window->helpButton->isVisible());
        window->NoButton->click();
      });
    }
    QTest::keyClick(run.form->grid, Qt::Key(key));
    QCOMPARE(triggered.count(), 1);
    if (action == QLatin1String("exitAction")) {
      QVERIFY(!run.form->isVisible());
    } else {
      QVERIFY(run.form->isVisible());
      run.form->close();
    }
  }

  // Each button's rectangle is mapped into Panel1 coordinates, so the buttons can be compared even
  // though Help and Exit sit inside Panel2. Each left edge must lie strictly past the previous
  // button's right edge.
  void buttonsRunLeftToRightWithHelpAndExitAtTheEnd() {
    Run run(uniqueName());
    QVERIFY(start(run));
    TMainForm& f = *run.form;
    const QList<QToolButton*> order = {f.accCatButton,   f.BitBtn4,      f.BitBtn1,   f.addGeneralLedgerButton,
                                       f.backupButton,   f.helpButton,   f.exitButton};
    int previousRight = -1;
    for (QToolButton* button : order) {
      const QRect r(button->mapTo(f.Panel1, QPoint(0, 0)), button->size());
      QVERIFY2(r.left() > previousRight, qPrintable(button->objectName()));
      previousRight = r.right();
    }
    QCOMPARE(f.helpButton->parentWidget(), f.Panel2);
    QCOMPARE(f.exitButton->parentWidget(), f.Panel2);
    // Help and Exit sit at the right end of the bar.
    QVERIFY(f.exitButton->mapTo(f.Panel1, QPoint(f.exitButton->width(), 0)).x() >= f.Panel1->width() - 10);
    QVERIFY(f.addFilterAction->shortcut().isEmpty());
    f.close();
  }

  // Status panels 0 and 1 start empty and panel 2 holds the prompt. The test checks that
  // setStatusText(1, ...) lands on the label named StatusBar1Panel1.
  void statusBarPanelsAndProgressBar() {
    Run run(uniqueName());
    QVERIFY(start(run));
    TMainForm& f = *run.form;
    QCOMPARE(f.statusText(0), QString());
    QCOMPARE(f.statusText(1), QString());
    QCOMPARE(f.statusText(2), QStringLiteral("Press [Connect] button to connect."));
    f.setStatusText(1, QStringLiteral("3 messages"));
    QCOMPARE(f.findChild<QLabel*>(QStringLiteral("StatusBar1Panel1"))->text(), QStringLiteral("3 messages"));
    QCOMPARE(f.findChild<QLabel*>(QStringLiteral("StatusBar1Panel0"))->width(), 200);
    QCOMPARE(f.findChild<QLabel*>(QStringLiteral("StatusBar1Panel1"))->width(), 200);

    // The progress bar stays along the grid's bottom edge whatever the window's size.
    QVERIFY(!f.ProgressBar1->isVisible());
    QCOMPARE(f.ProgressBar1->parentWidget(), static_cast<QWidget*>(f.grid));
    for (QSize size : {QSize(800, 600), QSize(1000, 700)}) {
      f.showNormal();
      f.resize(size);
      // QTRY_COMPARE waits because the resize is applied through events. For a grid 500 high, the
      // expected bar is 16 high at y 484, spanning the grid's full width.
      QTRY_COMPARE(f.ProgressBar1->geometry(), QRect(0, f.grid->height() - 16, f.grid->width(), 16));
    }
    f.close();
  }

  // Text from a server or a message never becomes markup: not in an error box, a
  // message box or the status bar.
  void serverTextIsShownAsPlainText() {
    Run run(uniqueName());
    QVERIFY(start(run));
    TMainForm& f = *run.form;
    const QString hostile = QStringLiteral("-ERR <b>bold</b> <a href=\"https://evil.example\">click</a>");
    bool plainError = false;
    // The handler is registered before showError because the box is modal and blocks until it is
    // closed.
    onNextModal<QMessageBox>([&](QMessageBox* box) {
      plainError = box->textFormat() == Qt::PlainText && box->text() == hostile;
      box->accept();
    });
    f.showError(hostile);
    QVERIFY(plainError);
    bool plainMessage = false;
    onNextModal<TYesNoForm>([&](TYesNoForm* box) {
      plainMessage = box->msg->textFormat() == Qt::PlainText;
      box->YesButton->click();
    });
    showMessageBox(hostile, &f);
    QVERIFY(plainMessage);
    f.setStatusText(2, hostile);
    QCOMPARE(f.findChild<QLabel*>(QStringLiteral("StatusBar1Panel2"))->textFormat(), Qt::PlainText);
    f.close();
  }

  // The window is never started here. A grid click carries (column, row), and only the column is
  // stored, starting from 1.
  void gridClickRemembersTheColumn() {
    Run run(uniqueName());
    QCOMPARE(run.form->currentColumn, 1);
    QCOMPARE(run.form->removeCount(), 0);
    QVERIFY(!run.form->fromAdd && !run.form->toAdd && !run.form->subjectAdd);
    emit run.form->grid->gridClick(3, 1);
    QCOMPARE(run.form->currentColumn, 3);
    emit run.form->grid->gridClick(0, 2);
    QCOMPARE(run.form->currentColumn, 0);
  }

  void minimisingGoesToTheTrayWhenThereIsOne() {
    Run run(uniqueName());
    // The tray check is replaced so that the test does not depend on whether the platform has a
    // tray.
    run.form->trayAvailable = [] { return true; };
    QVERIFY(start(run));
    run.form->setWindowState(Qt::WindowMinimized);
    QTRY_VERIFY(!run.form->isVisible());
    QVERIFY(run.form->DCMinTray1->isVisible());
    // The tooltip must stay within 63 characters.
    QVERIFY(run.form->DCMinTray1->toolTip().size() <= 63);

    // A double-click on the tray icon must restore the window and hide the icon again.
    emit run.form->DCMinTray1->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(run.form->isVisible());
    QVERIFY(!run.form->isMinimized());
    QVERIFY(!run.form->DCMinTray1->isVisible());
    run.form->close();
  }

  void minimisingWithoutTrayStaysNormal() {
    Run run(uniqueName());
    run.form->trayAvailable = [] { return false; };
    QVERIFY(start(run));
    run.form->setWindowState(Qt::WindowMinimized);
    // The wait gives any minimise handling time to run before the window is checked to be still
    // shown.
    QTest::qWait(50);
    QVERIFY(run.form->isVisible());
    QVERIFY(!run.form->DCMinTray1->isVisible());
    run.form->close();
  }
};

QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
