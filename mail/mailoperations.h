// The mail operations of the program: receive and classify, remove the marked messages,
// start the mail program, read one message. They work on the message list through
// MessageListPort, so that the main window and the command line share them and tests
// drive them without widgets.
//
// The message list addresses rows as the main window's grid does: row 0 is the header
// row, rows 1..N one message each, columns 0 "ID" (the message number in the receiving
// connection), 1 "From", 2 "To", 3 "Subject", 4 "Remove" (the mark "", "From", "To" or
// "Sub").
//
// What a receive listed is one value, MessageListing: the messages with their numbers,
// unique ids and marks, and the connection that numbered them. A receive replaces it
// as a whole once the server has said how many messages wait, and the list shows
// exactly its rows: a receive that did not finish leaves the rows it reached and no
// other. Removing, reading and adding rules act on the listing only, never on what a
// list row might still hold. Deleting is safe by construction:
//   - only a listed message whose header was read, and that the rules condemn, is
//     deleted; a message whose header could not be read (an ERROR row) never is;
//   - in a later connection each message is found again by its unique id, or by its
//     header where the id is missing or not unique; what cannot be found for sure is
//     left alone and reported;
//   - before its DELE, a message is copied into the store of removed mail; a message
//     whose copy cannot be kept is not deleted;
//   - when the server refuses one DELE, the session's deletions are taken back.
//
// Mail operations write nothing to the database. They read the settings and rules
// first and commit before they talk to the server, so that no lock is held while the
// network is waited for, and commit again at the end of every path, also when they
// fail.
#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "classifier.h"
#include "removedmail.h"

class dbDatabase;
class keldraDatabase;
class Pop3CertificateError;
class Pop3Error;
struct Pop3RawMessage;
class Pop3Client;
struct MailMessage;
struct Pop3Settings;
struct Settings;

// What the operations need of the window that shows the message list.
class MessageListPort {
 public:
  virtual ~MessageListPort() = default;
  // The message list, rows including the header row.
  virtual int rowCount() const = 0;
  virtual void setRowCount(int rows) = 0;
  virtual QString cell(int column, int row) const = 0;
  virtual void setCell(int column, int row, const QString& text) = 0;
  // Stable ascending sort of rows 1..N by the mark.
  virtual void sortByMark() = 0;
  // The progress bar of a running operation.
  virtual void showProgress(int maximum) = 0;
  virtual void setProgress(int position) = 0;
  virtual void hideProgress() = 0;
  virtual void setStatusText(int panel, const QString& text) = 0;
  virtual void showMessage(const QString& text) = 0;
  // The window's copies of the settings fromAdd, toAdd and subjectAdd.
  virtual void setAddSettings(bool fromAdd, bool toAdd, bool subjectAdd) = 0;
  // Starts the mail program as a process of its own.
  virtual void startProgram(const QString& path) = 0;
  // Shows one message (read-message window) and returns when it is closed.
  struct MessageView {
    bool source = false;       // the whole message as the server sent it, not decoded
    QString from, to, subject;
    QStringList attachments;   // file names, decoded view only
    QStringList lines;         // text part lines, or every line of the source
  };
  virtual void showMessageView(const MessageView& view) = 0;
  // Asks a yes/no question; true for yes.
  virtual bool askYesNo(const QString& question) = 0;
  // Receive has listed and classified the messages it reached and set the three counts;
  // `complete` when it reached every waiting message (a remove may follow).
  virtual void messagesListed(bool complete) { (void)complete; }
};

extern const char* const notConfiguredText;   // "Please press [Config] button to config the POP3 server."
extern const char* const mailboxFilteredText; // "Mailbox filtered.  Press [Receive] to receive the email again."
extern const char* const messageGoneText;     // "This message is no longer on the server."

// One message of a receive's listing.
struct ListedMessage {
  int number = 0;            // the server's number in the listing's connection (the ID column)
  std::string uid;           // its unique id (UIDL); "" when the server gave none
  bool headerKnown = false;  // false: an ERROR row, whose header could not be read
  std::string messageId, from, to, subject;
  Verdict verdict;           // its mark and the rule that set it
};

// What one receive listed. Numbers are unique within it.
struct MessageListing {
  std::vector<ListedMessage> messages;  // in the order they were listed: ascending numbers
  int connection = -1;                  // the mailbox connection that numbered them
  int announced = 0;                    // the count the server announced
  bool complete = false;                // every announced message was listed

  const ListedMessage* find(int number) const;
  int marked() const;
};

class MailOperations {
 public:
  MailOperations(keldraDatabase& db, Pop3Client& mailbox, MessageListPort& view);

  struct ReceiveOptions {
    bool allowAutoRemove = true;  // honour autoRemove (the command line decides itself)
    bool forceRemove = false;     // remove the marked messages whatever autoRemove says
    bool allowAutoExecute = true; // honour autoExecute
  };
  // Logs in, lists and classifies every waiting message, shows the counts, then removes
  // and starts the mail program as the settings (and options) say, and logs out. A
  // message whose header cannot be read becomes an ERROR row. A failure that ends
  // the session (a broken connection, a time-out, a cancel) ends the listing where it
  // is: the list keeps the rows reached, the status bar says how far it got, the
  // marked messages listed are removed when removal was asked for (not after a
  // cancel), and the failure is thrown (Pop3Error).
  void receive(const ReceiveOptions& options);
  void receive() { receive(ReceiveOptions{}); }

  // Deletes every listed message that carries a mark, in the list's order, and logs
  // out so that the server carries the deletions out. On the receiving connection
  // messages are addressed by their listed numbers; on a new connection each is found
  // again (see above), and marked messages no longer found are skipped and reported.
  // While copies are kept, each message is fetched and filed in the store of removed
  // mail before any DELE is sent; one whose copy fails is not deleted and is reported.
  // A refused DELE takes every deletion of the session back (Pop3DeleteRefused, with
  // the listed number).
  void remove();

  // Starts the mail program when its file exists. True when it was started: the
  // window then closes.
  bool execute();

  // Shows the message of list row `row`: decoded (column 0) or as its source (column 4).
  void readMessage(int row, int column);

  // Adds a rule from the message list to the table of list column `column` (1 From,
  // 2 To, 3 Subject) with the lower-cased `text`, and commits. When the table has that
  // text already, shows its duplicate message and adds nothing. When the rule would
  // newly mark more than half of the listed messages (and at least 3), asks first and
  // adds nothing on No. Then every listed message is classified again with all the
  // rules, so that marks and counts show what a new receive would mark. True when the
  // rule was added.
  bool addRuleFromList(int column, const QString& text, bool remove);

  // The listed messages classified again with the rules as they are now; the marks in
  // the list and the counts follow. REQUIRES: the caller commits.
  void reclassify();

  const MessageListing& currentListing() const { return listing; }
  // The listed message of list row `row`, or null.
  const ListedMessage* listedAt(int row) const;
  // The store of removed mail in the database's data directory.
  RemovedMailStore& removedMail();

  // Logs in with the stored settings, counts the messages and logs out: "Login
  // succeeded: N messages waiting.". Never deletes. Failures are thrown (Pop3Error).
  QString testConnection();

  int removeCount = 0;  // listed messages carrying a mark
  // Marked messages the last remove skipped because the server no longer had them (or
  // they could not be told apart from another), and those it did not delete because
  // their copy could not be kept.
  int skippedByLastRemove = 0;
  int uncopiedByLastRemove = 0;

 private:
  struct KeptSettings;
  struct Doomed;

  bool loadSettings(KeptSettings& settings);
  void releaseLocks();
  std::optional<std::map<int, std::string>> confirmedIds(int count, int announced);
  void startListing(int count);
  void listMessage(int number, const std::string& uid, const MailMessage* header, const RuleBook& rules);
  void endListing();
  void showRow(int row, const ListedMessage& message);
  void showMarks();
  void showCounts();
  void removeAfterUnfinishedListing(const Pop3Error& listingError);
  std::vector<Doomed> locateMarked(bool sameConnection);
  std::vector<RemovedCopy> keepCopies(std::vector<Doomed>& doomed, const KeptSettings& settings, QStringList& problems);
  std::optional<RemovedCopy> fileCopy(RemovedMailStore& store, const ListedMessage& message, const Pop3RawMessage* raw,
                                      const Pop3Error* error, const KeptSettings& settings, QString& problem);
  void deleteOnServer(const std::vector<Doomed>& doomed, const std::vector<RemovedCopy>& copies);
  int readableNumber(const ListedMessage& message);

  keldraDatabase& db;
  Pop3Client& mailbox;
  MessageListPort& view;
  MessageListing listing;
  RemovedMailStore removedStore;
};

// Removes the expired copies of removed mail, as the settings say.
// REQUIRES: the caller commits.
int purgeRemovedMail(keldraDatabase& db);

// The store of removed mail of the database's data directory.
QString removedMailDirectory(const keldraDatabase& db);

// Deletes the rule that removed `copy` (its table by the mark, its text); false when no
// single rule did or the rule is gone. REQUIRES: the caller commits.
bool deleteCondemningRule(dbDatabase& db, const RemovedCopy& copy);

// The read-message view of a message given as the server sends it (CRLF line ends):
// decoded, or its source.
MessageListPort::MessageView messageViewOf(const QByteArray& message, bool source);

// The account of `settings` for the mailbox, with the certificate fingerprint the user
// trusts for that server. REQUIRES: the caller commits.
Pop3Settings accountOf(dbDatabase& db, const Settings& settings);

// Logs in with the mailbox's settings, counts the messages and logs out; the text
// reports the count. Failures are thrown (Pop3Error).
QString testMailbox(Pop3Client& mailbox);

// Stores the certificate of `certificate` as trusted for its server and port; commits.
void trustCertificate(dbDatabase& db, const Pop3CertificateError& certificate);

// The question the window asks about a certificate that does not verify.
QString trustQuestion(const Pop3CertificateError& certificate);
