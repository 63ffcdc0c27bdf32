// screenshots DIRECTORY: draws the program's windows with sample content on a
// throw-away database and saves each as a PNG in DIRECTORY, for the manual:
// mainwindow.png (a received list with marks), configwindow.png, ruleeditor.png,
// ruledialog.png, backupwindow.png, readmessage.png, removedmail.png and messagebox.png. Run by scripts/screenshot.sh under a virtual X
// server, so the pictures show the desktop's real style and fonts.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "addfilterform.h"
#include "backupform.h"
#include "configform.h"
#include "filterform.h"
#include "mainform.h"
#include "messagegrid.h"
#include "mailoperations.h"
#include "readmessageform.h"
#include "removedmailform.h"
#include "settings.h"
#include "tables.h"
#include "yesnoform.h"

namespace {

// Prints each path it saves, adding ": not saved" when the image could not be written; main
// combines the results into its exit code.
bool save(QWidget& window, const QString& path) {
  window.show();
  QTest::qWait(300);  // let the window system map and paint it
  const bool saved = window.grab().save(path);
  std::printf("%s%s\n", qPrintable(path), saved ? "" : ": not saved");
  return saved;
}

void fillSampleList(TMainForm& form) {
  // Columns are number, From, To, Subject and mark; the mark is empty for messages that stay and
  // names the matched field for the three to be removed.
  const QStringList rows[] = {
      {"1", "alice@friends.example", "Me <me@home.example>", "Lunch on Friday?", ""},
      {"4", "newsletter@shop.example", "me@home.example", "Your weekly digest", ""},
      {"6", "carol@example.org", "me@home.example, Bob <bob@work.example>", "Photos from the trip", ""},
      {"2", "prize@casino.example", "me@home.example", "You have won!!!", "From"},
      {"5", "deals@bulk.example", "me@home.example", "免費 特價 – 50% off today", "Sub"},
      {"3", "unknown@elsewhere.example", "list@lists.example", "Re: meeting", "To"},
  };
  // The six samples go into rows 1 to 6, which is why row r reads rows[r - 1]; row 0 is not filled
  // here.
  form.grid->setRowCount(7);
  for (int row = 1; row <= 6; ++row) {
    for (int column = 0; column < 5; ++column) form.grid->setCell(column, row, rows[row - 1][column]);
  }
  // The counts agree with the sample rows: six received, three of them marked.
  form.setStatusText(0, QStringLiteral("Message received: 6"));
  form.setStatusText(1, QStringLiteral("To be removed: 3"));
  form.setStatusText(2, QStringLiteral("Remained message: 3"));
}

// Two copies of removed mail, as a remove leaves them.
void fileSampleCopies(keldraDatabase& db) {
  // The copies are filed in the database's own removed-mail directory, so the removed-mail window
  // opened later finds them.
  RemovedMailStore store(removedMailDirectory(db));
  struct Sample {
    const char* from;
    const char* subject;
    const char* mark;
    const char* rule;
    int hoursAgo;
  };
  const Sample samples[] = {{"prize@casino.example", "You have won!!!", "From", "casino.example", 2},
                            {"deals@bulk.example", "免費 特價 – 50% off today", "Sub", "特價", 26}};
  std::vector<RemovedCopy> copies;
  for (const Sample& sample : samples) {
    const QByteArray message = QByteArray("From: ") + sample.from + "\r\nTo: me@home.example\r\nSubject: " +
                               sample.subject + "\r\n\r\nBody.\r\n";
    QString error;
    const std::optional<QString> id = store.file(message, &error);
    // A sample that cannot be filed is skipped, so removedmail.png may show fewer than two copies.
    if (!id) continue;
    RemovedCopy copy;
    copy.id = *id;
    // Removal times are set 2 and 26 hours before now, giving one copy from the last day and one
    // from earlier.
    copy.removed = QDateTime::currentDateTimeUtc().addSecs(-3600 * sample.hoursAgo);
    copy.from = QString::fromUtf8(sample.from);
    copy.to = QStringLiteral("me@home.example");
    copy.subject = QString::fromUtf8(sample.subject);
    copy.mark = QString::fromLatin1(sample.mark);
    copy.rule = QString::fromUtf8(sample.rule);
    copy.size = message.size();
    copies.push_back(copy);
  }
  QString error;
  // A single call records both copies; its error text is not checked.
  store.record(copies, &error);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshots DIRECTORY\n");
    return 2;
  }
  // The path is made absolute before the working directory changes, so a relative argument still
  // means the directory the tool was started in.
  const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  QTemporaryDir data;
  // Working inside the temporary directory makes files created relative to the working directory
  // disappear when data is destroyed at the end of main.
  if (!data.isValid() || !QDir::setCurrent(data.path())) return 1;

  keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
  TMainForm form(db, "Postsift");
  form.showNormal();
  // Rules and settings are written only after the main window reports that it is running; if that
  // takes more than 10 seconds the tool gives up with 1.
  if (!QTest::qWaitFor([&] { return form.startupState() == TMainForm::StartupState::running; }, 10000)) return 1;
  for (auto [text, remove] : std::initializer_list<std::pair<const char*, bool>>{
           {"casino.example", true}, {"friends.example", false}, {"bulk.example", true}, {"@shop.example", false}}) {
    insertRule<EmailFrom>(db, text, remove);
  }
  Settings settings = *readSettings(db);
  settings.server = "pop.example.org";
  settings.username = "me";
  settings.password = "secret";
  writeSettings(db, settings);
  // The commit stores the rules and settings before the other windows read them.
  db.commit();

  bool ok = true;
  fillSampleList(form);
  form.grid->selectRow(0);
  ok &= save(form, out + QStringLiteral("/mainwindow.png"));

  TConfigForm config(db, &form);
  config.showSettings(*readSettings(db));
  db.commit();
  ok &= save(config, out + QStringLiteral("/configwindow.png"));
  config.hide();

  TFilterForm editor(db, &form);
  editor.setWindowTitle(QStringLiteral("From Filter Database"));
  editor.ruleTable = RuleTable::from;
  // Setting ruleTable to the From table and running a search fills the editor with the four rules
  // added above.
  editor.searchButtonClick();
  ok &= save(editor, out + QStringLiteral("/ruleeditor.png"));
  editor.hide();

  TAddFilterForm dialog(&form);
  // The stored texts stand for the From, To and Subject of the casino sample, and the From text is
  // shown in the edit field.
  dialog.storedFromText = QStringLiteral("prize@casino.example");
  dialog.storedToText = QStringLiteral("me@home.example");
  dialog.storedSubjectText = QStringLiteral("You have won!!!");
  dialog.text->setText(dialog.storedFromText);
  ok &= save(dialog, out + QStringLiteral("/ruledialog.png"));
  dialog.hide();

  TBackupForm backupWindow(db, &form);
  // The help button is hidden before the grab, so it does not appear in backupwindow.png.
  backupWindow.helpButton->hide();
  ok &= save(backupWindow, out + QStringLiteral("/backupwindow.png"));
  backupWindow.hide();

  TReadMessageForm message(&form);
  message.from->setText(QStringLiteral("Carol <carol@example.org>"));
  message.to->setText(QStringLiteral("me@home.example, Bob <bob@work.example>"));
  message.subject->setText(QStringLiteral("Photos from the trip"));
  message.attachment->setPlainText(QStringLiteral("beach.jpg\n行程.pdf"));
  message.msg->setPlainText(QStringLiteral("Here are the photos.\nSee you soon,\nCarol"));
  ok &= save(message, out + QStringLiteral("/readmessage.png"));
  message.hide();

  // The copies have to exist before TRemovedMailForm is constructed.
  fileSampleCopies(db);
  TRemovedMailForm removed(db, &form);
  ok &= save(removed, out + QStringLiteral("/removedmail.png"));
  removed.hide();

  TYesNoForm question(&form);
  question.msg->setText(QStringLiteral("Restore function will replace the current database, continue?"));
  ok &= save(question, out + QStringLiteral("/messagebox.png"));
  question.hide();

  form.close();
  // The tool exits with 1 if any picture failed to save, and with 0 otherwise.
  return ok ? 0 : 1;
}
