/*
 * Builds the configuration dialog: the POP3 account, three radio-button pairs for double clicks on
 * the From, To and Subject columns, after-receive options with a program picker, and removed-mail
 * limits. showSettings fills the controls from a Settings value, and editedSettings reads them
 * back over a base, so fields the window lacks survive the round trip. Save and Test both check
 * the port text with parsePortText before doing anything else. The three rule-table buttons open a
 * modal TFilterForm on the same database. Test logs in with the values shown and, when a
 * certificate is rejected, offers to trust it and tries again.
 */
#include "configform.h"

#include "formcontrols.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "database.h"
#include "filterform.h"
#include "mailoperations.h"
#include "pop3client.h"
#include "yesnoform.h"

namespace {

QLineEdit* newEdit(const char* objectName, QWidget* parent) {
  // The object name lets findChild locate each control by the same name used for its member.
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(objectName));
  return edit;
}

// One "Double Click the '...' column:" row: its own pair of radio buttons.
QWidget* radioPair(QRadioButton*& first, const char* firstName, QRadioButton*& second, const char* secondName,
                   QWidget* parent) {
  // Each pair gets its own parent widget because auto-exclusive radio buttons exclude their
  // siblings; in one shared parent all six would form a single group.
  auto* pair = new QWidget(parent);
  first = new QRadioButton(QStringLiteral("Add to the filter"), pair);
  first->setObjectName(QString::fromLatin1(firstName));
  second = new QRadioButton(QStringLiteral("Pop up Filter Dialog"), pair);
  second->setObjectName(QString::fromLatin1(secondName));
  auto* layout = new QHBoxLayout(pair);
  // Zero margins keep the radio row aligned with the form layout's other fields.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(first);
  layout->addWidget(second);
  layout->addStretch(1);
  return pair;
}

// Converts a line edit's text for the std::string fields of Settings and for parsePortText.
std::string textOf(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

TConfigForm::TConfigForm(dbDatabase& db, QWidget* owner) : QDialog(owner), db(db) {
  setObjectName(QStringLiteral("ConfigForm"));
  setWindowTitle(QStringLiteral("Config"));
  resize(800, 600);

  auto* server = new QGroupBox(QStringLiteral("POP3 Server Setting"), this);
  pop3Server = newEdit("pop3Server", server);
  port = newEdit("port", server);
  // Five characters fit the largest port, 65535; the number itself is checked only on Save and
  // Test.
  port->setMaxLength(5);
  username = newEdit("username", server);
  password = newEdit("password", server);
  password->setEchoMode(QLineEdit::Password);
  security = new QComboBox(server);
  security->setObjectName(QStringLiteral("security"));
  // showSettings selects by text, and setCurrentText on a non-editable combo box ignores text that
  // is not listed, so an unknown stored value leaves the current choice.
  for (const char* choice : securityChoices) security->addItem(QString::fromLatin1(choice));
  testButton = newButton("testButton", QStringLiteral("&Test"), server);
  auto* securityRow = new QHBoxLayout;
  securityRow->addWidget(security);
  securityRow->addStretch(1);
  securityRow->addWidget(testButton);
  auto* serverLayout = new QFormLayout(server);
  serverLayout->addRow(QStringLiteral("POP3 Server: "), pop3Server);
  serverLayout->addRow(QStringLiteral("Port:"), port);
  serverLayout->addRow(QStringLiteral("User:"), username);
  serverLayout->addRow(QStringLiteral("Password:"), password);
  serverLayout->addRow(QStringLiteral("Security:"), securityRow);

  auto* functions = new QGroupBox(QStringLiteral("Function Setting"), this);
  auto* functionLayout = new QFormLayout(functions);
  functionLayout->addRow(QStringLiteral("Double Click the 'From' column:"),
                         radioPair(fromAdd, "fromAdd", RadioButton2, "RadioButton2", functions));
  functionLayout->addRow(QStringLiteral("Double Click the 'To' column:"),
                         radioPair(toAdd, "toAdd", RadioButton4, "RadioButton4", functions));
  functionLayout->addRow(QStringLiteral("Double Click the 'Subject' column:"),
                         radioPair(subjectAdd, "subjectAdd", RadioButton6, "RadioButton6", functions));

  auto* after = new QGroupBox(QStringLiteral("Action after receive the email"), this);
  autoRemove = new QCheckBox(QStringLiteral("Remove the email by filter rules."), after);
  autoRemove->setObjectName(QStringLiteral("autoRemove"));
  autoExecute = new QCheckBox(QStringLiteral("Execute the email application"), after);
  autoExecute->setObjectName(QStringLiteral("autoExecute"));
  emailProgram = newEdit("emailProgram", after);
  openButton = newButton("openButton", QStringLiteral("&Open"), after);
  auto* programRow = new QHBoxLayout;
  programRow->addWidget(emailProgram, 1);
  programRow->addWidget(openButton);
  auto* afterLayout = new QVBoxLayout(after);
  afterLayout->addWidget(autoRemove);
  afterLayout->addWidget(autoExecute);
  afterLayout->addLayout(programRow);

  auto* removed = new QGroupBox(QStringLiteral("Removed Mail"), this);
  removedDays = new QSpinBox(removed);
  removedDays->setObjectName(QStringLiteral("removedDays"));
  // At 0 the spin box shows the special-value text instead of "0 days".
  removedDays->setRange(0, maxRemovedDays);
  removedDays->setSuffix(QStringLiteral(" days"));
  removedDays->setSpecialValueText(QStringLiteral("No copies"));
  removedMaxMB = new QSpinBox(removed);
  removedMaxMB->setObjectName(QStringLiteral("removedMaxMB"));
  removedMaxMB->setRange(0, maxRemovedMB);
  removedMaxMB->setSuffix(QStringLiteral(" MB"));
  auto* removedLayout = new QFormLayout(removed);
  removedLayout->addRow(QStringLiteral("Keep a copy of each removed message for:"), removedDays);
  removedLayout->addRow(QStringLiteral("Keep only the header of messages larger than:"), removedMaxMB);

  BitBtn1 = newButton("BitBtn1", QStringLiteral("From Filter Database"), this);
  toButton = newButton("toButton", QStringLiteral("To Filter Database"), this);
  BitBtn2 = newButton("BitBtn2", QStringLiteral("Subject Filter Database"), this);
  okButton = newButton("okButton", QStringLiteral("&Save"), this);
  cancelButton = newButton("cancelButton", QStringLiteral("&Cancel"), this);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {BitBtn1, toButton, BitBtn2}) buttons->addWidget(button);
  buttons->addStretch(1);
  buttons->addWidget(okButton);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(server);
  layout->addWidget(functions);
  layout->addWidget(after);
  layout->addWidget(removed);
  layout->addStretch(1);
  layout->addLayout(buttons);

  connect(okButton, &QPushButton::clicked, this, &TConfigForm::okButtonClick);
  connect(cancelButton, &QPushButton::clicked, this, &TConfigForm::cancelButtonClick);
  connect(BitBtn1, &QPushButton::clicked, this, &TConfigForm::BitBtn1Click);
  connect(toButton, &QPushButton::clicked, this, &TConfigForm::toButtonClick);
  connect(BitBtn2, &QPushButton::clicked, this, &TConfigForm::BitBtn2Click);
  connect(openButton, &QPushButton::clicked, this, &TConfigForm::openButtonClick);
  connect(testButton, &QPushButton::clicked, this, &TConfigForm::testButtonClick);
  // activated fires only for a user's choice, not for setCurrentText in showSettings, so loading
  // settings never rewrites the port.
  connect(security, &QComboBox::activated, this, &TConfigForm::securityChange);

  // Starts in the folder or file the program field already names; a cancelled dialog gives an
  // empty string, which openButtonClick ignores.
  chooseProgram = [this] {
    return QFileDialog::getOpenFileName(this, QString(), emailProgram->text(), QStringLiteral("應用程式 (*)"));
  };
  // Positioned after the layout is complete, so the final size is used when centring.
  centreOnOwner(this, owner);
}

void TConfigForm::showSettings(const Settings& settings) {
  pop3Server->setText(QString::fromStdString(settings.server));
  port->setText(QString::number(settings.port));
  username->setText(QString::fromStdString(settings.username));
  password->setText(QString::fromStdString(settings.password));
  (settings.fromAdd ? fromAdd : RadioButton2)->setChecked(true);
  (settings.toAdd ? toAdd : RadioButton4)->setChecked(true);
  (settings.subjectAdd ? subjectAdd : RadioButton6)->setChecked(true);
  autoRemove->setChecked(settings.autoRemove);
  autoExecute->setChecked(settings.autoExecute);
  emailProgram->setText(QString::fromStdString(settings.emailProgram));
  security->setCurrentText(QString::fromStdString(settings.security));
  removedDays->setValue(settings.removedDays);
  removedMaxMB->setValue(settings.removedMaxMB);
}

Settings TConfigForm::editedSettings(const Settings& base) const {
  Settings settings = base;
  settings.server = textOf(pop3Server);
  // Unparsable port text keeps base.port instead of failing; for example "abc" over a base port of
  // 110 gives 110.
  settings.port = parsePortText(textOf(port)).value_or(base.port);
  settings.username = textOf(username);
  settings.password = textOf(password);
  settings.fromAdd = fromAdd->isChecked();
  settings.toAdd = toAdd->isChecked();
  settings.subjectAdd = subjectAdd->isChecked();
  settings.autoRemove = autoRemove->isChecked();
  settings.autoExecute = autoExecute->isChecked();
  settings.emailProgram = textOf(emailProgram);
  settings.security = security->currentText().toStdString();
  settings.removedDays = removedDays->value();
  settings.removedMaxMB = removedMaxMB->value();
  return settings;
}

void TConfigForm::okButtonClick() {
  // Validated before accept(), so a bad port keeps the dialog open with the text selected for
  // retyping, and a caller only sees Accepted with a parsable port.
  if (!parsePortText(textOf(port))) {
    showMessageBox(QString::fromLatin1(badPortText), this);
    port->setFocus();
    port->selectAll();
    return;
  }
  accept();
}

void TConfigForm::cancelButtonClick() { reject(); }

void TConfigForm::openRuleEditor(const QString& caption, RuleTable table) {
  // The editor is modal and lives only for this call; ruleTable must be set before
  // searchButtonClick so the first listing comes from the right table.
  TFilterForm editor(db, this);
  editor.setWindowTitle(caption);
  editor.ruleTable = table;
  editor.searchButtonClick();
  editor.exec();
}

// Each editor's title is the text of the button that opened it.
void TConfigForm::BitBtn1Click() { openRuleEditor(BitBtn1->text(), RuleTable::from); }
void TConfigForm::toButtonClick() { openRuleEditor(toButton->text(), RuleTable::to); }
void TConfigForm::BitBtn2Click() { openRuleEditor(BitBtn2->text(), RuleTable::subject); }

void TConfigForm::openButtonClick() {
  const QString chosen = chooseProgram();
  if (!chosen.isEmpty()) emailProgram->setText(chosen);
}

void TConfigForm::securityChange(int index) {
  // Only the exact text 110 or 995, after trimming, is swapped, so a custom port stays: choosing
  // SSL/TLS over 110 gives 995, and choosing any other mode over 995 gives 110.
  const bool implicitTls = security->itemText(index) == QLatin1String("SSL/TLS");
  if (implicitTls && port->text().trimmed() == QLatin1String("110")) port->setText(QStringLiteral("995"));
  if (!implicitTls && port->text().trimmed() == QLatin1String("995")) port->setText(QStringLiteral("110"));
}

void TConfigForm::testButtonClick() {
  if (!parsePortText(textOf(port))) {
    showMessageBox(QString::fromLatin1(badPortText), this);
    return;
  }
  // A default base is enough because the test needs only the fields the window shows.
  const Settings shown = editedSettings(Settings{});
  testButton->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  QString report;
  // Loops again only after the user agrees to trust a rejected certificate; a refusal or any other
  // POP3 error ends the loop with that error's text as the report.
  for (bool again = true; again;) {
    again = false;
    // A fresh client on each pass, so a retry starts from a new connection.
    Pop3Client mailbox;
    mailbox.setReadTimeout(testReadTimeoutMs);
    // The database is committed right after accountOf reads it, before the connection attempt.
    mailbox.setSettings(accountOf(db, shown));
    db.commit();
    try {
      report = testMailbox(mailbox);
    } catch (const Pop3CertificateError& certificate) {
      report = QString::fromUtf8(certificate.what());
      if (askYesNo(trustQuestion(certificate), this)) {
        // The trust is recorded through db, and the next pass calls accountOf on that database
        // again.
        trustCertificate(db, certificate);
        again = true;
      }
    } catch (const Pop3Error& failure) {
      report = QString::fromUtf8(failure.what());
    }
  }
  // Cursor and button are restored before the message box appears, so the report is not shown
  // under a busy cursor.
  QApplication::restoreOverrideCursor();
  testButton->setEnabled(true);
  showMessageBox(report, this);
}
