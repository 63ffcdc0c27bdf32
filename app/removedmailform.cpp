/*
 * Lists the stored copies of removed mail and acts on the one chosen: reading it decoded or as
 * source, restoring it through the configured mail program, saving it as a file, deleting the
 * copy, or deleting the rule that removed it. fill() rebuilds `shown` from the store on every
 * search change and after any change to the store, and each list row is the copy at the same index
 * of `shown`. chosen() gives a pointer into `shown`, so every handler takes the pointer before it
 * calls fill() again. Saving and starting the mail program go through replaceable function
 * members.
 */
#include "removedmailform.h"

#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QVBoxLayout>

#include <optional>

#include "formcontrols.h"
#include "keldraCursor.h"
#include "mailoperations.h"
#include "readmessageform.h"
#include "settings.h"
#include "yesnoform.h"

namespace {

enum ListColumn { dateColumn, fromColumn, toColumn, subjectColumn, ruleColumn, sizeColumn, listColumns };

QString sizeText(const RemovedCopy& copy) {
  // The size is shown with one decimal in 1024-based units. A copy of which only the header was
  // kept says so.
  const QString size = QLocale::system().formattedDataSize(copy.size, 1, QLocale::DataSizeTraditionalFormat);
  return copy.partial ? size + QStringLiteral(", header only") : size;
}

// A list cell: plain text, read only (no tooltip: tooltips take markup).
QTableWidgetItem* cellItem(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  // ItemIsEditable is left out of the flags, so no cell can be edited in place.
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return item;
}

}  // namespace

TRemovedMailForm::TRemovedMailForm(keldraDatabase& db, QWidget* owner)
    : QDialog(owner), db(db), store(removedMailDirectory(db)) {
  setObjectName(QStringLiteral("RemovedMailForm"));
  setWindowTitle(QStringLiteral("Removed Mail"));
  resize(800, 600);

  search = new QLineEdit(this);
  search->setObjectName(QStringLiteral("search"));
  search->setPlaceholderText(QStringLiteral("Search From, To, Subject and rule"));
  search->setClearButtonEnabled(true);

  list = new QTableWidget(0, listColumns, this);
  list->setObjectName(QStringLiteral("list"));
  list->setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("From"), QStringLiteral("To"),
                                   QStringLiteral("Subject"), QStringLiteral("Rule"), QStringLiteral("Size")});
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  // One copy at a time: every button acts on chosen(), which reads a single current row.
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setWordWrap(false);
  list->verticalHeader()->hide();
  // The subject takes what the other columns leave.
  QHeaderView* header = list->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Interactive);
  // Date and Size fit their contents, and From, To and Rule start at the fixed widths below but
  // can be dragged.
  header->setSectionResizeMode(dateColumn, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(sizeColumn, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(subjectColumn, QHeaderView::Stretch);
  header->resizeSection(fromColumn, 160);
  header->resizeSection(toColumn, 130);
  header->resizeSection(ruleColumn, 130);
  // The filter sends Return and Enter in the list to Read.
  list->installEventFilter(this);

  readButton = newButton("readButton", QStringLiteral("&Read"), this);
  sourceButton = newButton("sourceButton", QStringLiteral("S&ource"), this);
  restoreButton = newButton("restoreButton", QStringLiteral("Re&store"), this);
  saveButton = newButton("saveButton", QStringLiteral("Save &As..."), this);
  deleteButton = newButton("deleteButton", QStringLiteral("&Delete"), this);
  deleteRuleButton = newButton("deleteRuleButton", QStringLiteral("Delete R&ule"), this);
  closeButton = newButton("closeButton", QStringLiteral("&Close"), this);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {readButton, sourceButton, restoreButton, saveButton, deleteButton, deleteRuleButton}) {
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  buttons->addWidget(closeButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(search);
  layout->addWidget(list, 1);
  layout->addLayout(buttons);

  connect(search, &QLineEdit::textChanged, this, &TRemovedMailForm::searchChange);
  connect(list, &QTableWidget::cellDoubleClicked, this, &TRemovedMailForm::readButtonClick);
  connect(readButton, &QPushButton::clicked, this, &TRemovedMailForm::readButtonClick);
  connect(sourceButton, &QPushButton::clicked, this, &TRemovedMailForm::sourceButtonClick);
  connect(restoreButton, &QPushButton::clicked, this, &TRemovedMailForm::restoreButtonClick);
  connect(saveButton, &QPushButton::clicked, this, &TRemovedMailForm::saveButtonClick);
  connect(deleteButton, &QPushButton::clicked, this, &TRemovedMailForm::deleteButtonClick);
  connect(deleteRuleButton, &QPushButton::clicked, this, &TRemovedMailForm::deleteRuleButtonClick);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);

  // The save dialog starts at the suggested path and offers only .eml files.
  chooseSaveFile = [this](const QString& suggested) {
    return QFileDialog::getSaveFileName(this, QStringLiteral("Save the Message"), suggested,
                                        QStringLiteral("Mail message (*.eml)"));
  };
  // The program runs on its own: it is not waited for, and a start that fails shows nothing.
  startProgram = [](const QString& program, const QString& file) { QProcess::startDetached(program, {file}); };

  // Filling comes before centring and focus, so the first row is already selected when the dialog
  // opens.
  fill();
  centreOnOwner(this, owner);
  list->setFocus();
}

void TRemovedMailForm::fill() {
  shown.clear();
  // The whole store is read again each time and filtered by the current search text, so the list
  // also drops copies removed from the store since the last fill.
  for (RemovedCopy& copy : store.list()) {
    if (copyMatches(copy, search->text())) shown.push_back(std::move(copy));
  }
  list->setRowCount(int(shown.size()));
  for (int row = 0; row < int(shown.size()); ++row) {
    const RemovedCopy& copy = shown[size_t(row)];
    // The removal time is shown in local time and the short date format of the system locale.
    list->setItem(row, dateColumn, cellItem(QLocale::system().toString(copy.removed.toLocalTime(), QLocale::ShortFormat)));
    list->setItem(row, fromColumn, cellItem(copy.from));
    list->setItem(row, toColumn, cellItem(copy.to));
    list->setItem(row, subjectColumn, cellItem(copy.subject));
    list->setItem(row, ruleColumn, cellItem(removalReason(copy)));
    list->setItem(row, sizeColumn, cellItem(sizeText(copy)));
  }
  // The first row is selected, so the buttons work at once. With no match nothing is selected and
  // chosen() returns null.
  if (!shown.empty()) list->selectRow(0);
}

const RemovedCopy* TRemovedMailForm::chosen() const {
  const int row = list->currentRow();
  // A current row that is not also selected counts as no choice. The pointer stays valid only
  // until the next fill(), which rebuilds `shown`.
  if (row < 0 || row >= int(shown.size()) || !list->selectionModel()->isRowSelected(row, {})) return nullptr;
  return &shown[size_t(row)];
}

void TRemovedMailForm::searchChange() { fill(); }

bool TRemovedMailForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      readButtonClick();
      // Returning true keeps the key away from the list and the dialog.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TRemovedMailForm::read(bool source) {
  const RemovedCopy* copy = chosen();
  if (copy == nullptr) return;
  const std::optional<QByteArray> message = store.source(copy->id);
  // The copy may have been deleted from the store since the list was filled; refilling drops its
  // row.
  if (!message) {
    showMessageBox(QStringLiteral("This copy is gone."), this);
    fill();
    return;
  }
  const MessageListPort::MessageView view = messageViewOf(*message, source);
  // Each message gets a fresh modal window, so the source view's hidden attachment box never
  // carries over to a decoded view.
  TReadMessageForm window(this);
  window.showMessage(source, view.from, view.to, view.subject, view.attachments, view.lines);
  window.exec();
}

void TRemovedMailForm::readButtonClick() { read(false); }
void TRemovedMailForm::sourceButtonClick() { read(true); }

void TRemovedMailForm::restoreButtonClick() {
  const RemovedCopy* copy = chosen();
  if (copy == nullptr) return;
  const std::optional<Settings> settings = readSettings(db);
  db.commit();
  // Missing settings count as no mail program configured.
  const QString program = settings ? QString::fromStdString(settings->emailProgram) : QString();
  QString error;
  const QString directory = QString::fromStdString(db.homeDirectory()) + QStringLiteral("/restored");
  // The .eml file is written under "restored" in the database's home directory before any program
  // is looked for, so the file exists even when nothing opens it.
  const std::optional<QString> file = writeEmlFile(store, copy->id, directory, &error);
  if (!file) {
    showMessageBox(error, this);
    return;
  }
  // A path that does not name an existing file is treated like no program: the user is told where
  // the message was saved.
  if (program.isEmpty() || !QFileInfo(program).isFile()) {
    showMessageBox(QStringLiteral("The message was saved as %1; no mail program is configured to open it.").arg(*file), this);
    return;
  }
  startProgram(program, *file);
}

void TRemovedMailForm::saveButtonClick() {
  const RemovedCopy* copy = chosen();
  if (copy == nullptr) return;
  // The suggested name is the copy's id with ".eml" in the user's home directory; an empty answer
  // means the dialog was cancelled.
  const QString target = chooseSaveFile(QDir::home().filePath(copy->id + QStringLiteral(".eml")));
  if (target.isEmpty()) return;
  const std::optional<QByteArray> message = store.source(copy->id);
  QSaveFile file(target);
  // QSaveFile writes to a temporary file and replaces the target only on commit. A gone copy, an
  // open failure or a short write leaves any existing target as it was.
  if (!message || !file.open(QIODevice::WriteOnly) || file.write(*message) != message->size() || !file.commit()) {
    showMessageBox(QStringLiteral("Cannot write %1.").arg(target), this);
  }
}

void TRemovedMailForm::deleteButtonClick() {
  const RemovedCopy* copy = chosen();
  if (copy == nullptr) return;
  if (!askYesNo(QStringLiteral("Delete the copy of '%1'? It cannot be brought back.").arg(copy->subject), this)) return;
  // chosen() is used up before fill() rebuilds `shown`.
  store.remove(copy->id);
  fill();
}

void TRemovedMailForm::deleteRuleButtonClick() {
  const RemovedCopy* copy = chosen();
  if (copy == nullptr) return;
  // A copy removed by no single rule has an empty `rule`; the message still names the reason
  // through removalReason.
  if (copy->rule.isEmpty()) {
    showMessageBox(QStringLiteral("No single rule removed this message (%1).").arg(removalReason(*copy)), this);
    return;
  }
  if (!askYesNo(QStringLiteral("Delete the rule '%1'?").arg(removalReason(*copy)), this)) return;
  // deleteCondemningRule reports false when the rule is no longer there, and the user is told so.
  const bool deleted = deleteCondemningRule(db, *copy);
  db.commit();
  if (!deleted) showMessageBox(QStringLiteral("The rule '%1' is no longer there.").arg(removalReason(*copy)), this);
}
