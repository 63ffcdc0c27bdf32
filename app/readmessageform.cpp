/*
 * Builds the read-message dialog and fills it with one message. The three header texts sit in a
 * two-column grid of caption and field, above the attachment box, the message box and the Close
 * button. showMessage sets every field at once; in the source view it first hides the attachment
 * box.
 */
#include "readmessageform.h"

#include "formcontrols.h"
#include "messagegrid.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel* newLabel(const char* objectName, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(objectName));
  // Header texts come from the message: never interpreted as markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* newField(const char* objectName, QWidget* parent) {
  QLabel* field = newLabel(objectName, QString(), parent);
  // The header fields can be selected and copied, but not edited.
  field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  field->setWordWrap(true);
  // The Ignored horizontal policy lets a very long address or subject wrap within the dialog's
  // width instead of widening the dialog.
  field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return field;
}

QPlainTextEdit* newBox(const char* objectName, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(QString::fromLatin1(objectName));
  // Lines keep their length and scroll sideways, so a message's lines show as they are, not
  // reflowed.
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  return box;
}

}  // namespace

TReadMessageForm::TReadMessageForm(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("ReadMessageForm"));
  setWindowTitle(QStringLiteral("Read Message"));
  resize(800, 600);
  centreOnOwner(this, owner);

  fromLabel = newLabel("fromLabel", QStringLiteral("From:"), this);
  from = newField("from", this);
  toLabel = newLabel("toLabel", QStringLiteral("To:"), this);
  to = newField("to", this);
  Label1 = newLabel("Label1", QStringLiteral("Subject:"), this);
  subject = newField("subject", this);
  attachmentLabel = newLabel("attachmentLabel", QStringLiteral("Attachment"), this);
  attachment = newBox("attachment", this);
  // At most 90 pixels, so a long attachment list scrolls while the message box keeps the remaining
  // height.
  attachment->setMaximumHeight(90);
  msgLabel = newLabel("msgLabel", QStringLiteral("Message"), this);
  msg = newBox("msg", this);
  cancelButton = new QPushButton(QStringLiteral("&Close"), this);
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  connect(cancelButton, &QPushButton::clicked, this, &TReadMessageForm::cancelButtonClick);

  auto* header = new QGridLayout;
  header->addWidget(fromLabel, 0, 0, Qt::AlignTop);
  header->addWidget(from, 0, 1);
  header->addWidget(toLabel, 1, 0, Qt::AlignTop);
  header->addWidget(to, 1, 1);
  header->addWidget(Label1, 2, 0, Qt::AlignTop);
  header->addWidget(subject, 2, 1);
  header->setColumnStretch(1, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(header);
  layout->addWidget(attachmentLabel);
  layout->addWidget(attachment);
  layout->addWidget(msgLabel);
  // A stretch of 1 gives the message box all the height the other rows leave.
  layout->addWidget(msg, 1);
  layout->addLayout(buttons);
  // Focus on Close lets Space close the dialog straight away.
  cancelButton->setFocus();
}

void TReadMessageForm::showSourceLayout() {
  attachmentLabel->hide();
  attachment->hide();
}

void TReadMessageForm::showMessage(bool source, const QString& sender, const QString& recipients,
                                   const QString& subjectText, const QStringList& attachmentNames,
                                   const QStringList& lines) {
  // The source view only hides the box: showMessage(false) later on the same window does not show
  // it again.
  if (source) showSourceLayout();
  // Header fields of megabytes are shown cut, as the grid shows them.
  from->setText(shownText(sender));
  to->setText(shownText(recipients));
  subject->setText(shownText(subjectText));
  // The source view fills the hidden attachment box too; only its visibility differs.
  attachment->setPlainText(attachmentNames.join(QLatin1Char('\n')));
  msg->setPlainText(lines.join(QLatin1Char('\n')));
}

// Close accepts the dialog, so exec() returns Accepted.
void TReadMessageForm::cancelButtonClick() { accept(); }
