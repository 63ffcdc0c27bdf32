// The Removed Mail window: the copies of every message the program deleted, newest
// first, with a search over From, To, Subject and rule. A copy can be read (decoded or
// as its source), handed back to the mail program as an .eml file, saved, deleted, and
// the rule that removed it deleted in one step. Everything shown comes from mail and is
// shown as plain text.
#pragma once

#include <QDialog>

#include <functional>
#include <vector>

#include "removedmail.h"

class QLineEdit;
class QPushButton;
class QTableWidget;
class keldraDatabase;

class TRemovedMailForm : public QDialog {
  Q_OBJECT

 public:
  TRemovedMailForm(keldraDatabase& db, QWidget* owner = nullptr);

  QLineEdit* search;
  QTableWidget* list;  // Date, From, To, Subject, Rule, Size
  QPushButton* readButton;
  QPushButton* sourceButton;
  QPushButton* restoreButton;
  QPushButton* saveButton;
  QPushButton* deleteButton;
  QPushButton* deleteRuleButton;
  QPushButton* closeButton;

  // The copies listed, in the list's order.
  const std::vector<RemovedCopy>& shownCopies() const { return shown; }

  // The file dialog of Save As; empty: the user cancelled. Tests replace it.
  std::function<QString(const QString& suggested)> chooseSaveFile;
  // Starts the mail program on a file; tests observe it instead.
  std::function<void(const QString& program, const QString& file)> startProgram;

 public slots:
  void searchChange();
  void readButtonClick();
  void sourceButtonClick();
  void restoreButtonClick();
  void saveButtonClick();
  void deleteButtonClick();
  void deleteRuleButtonClick();

 protected:
  // Enter on the list reads the chosen copy.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fill();
  const RemovedCopy* chosen() const;
  void read(bool source);

  keldraDatabase& db;
  RemovedMailStore store;
  std::vector<RemovedCopy> shown;
};
