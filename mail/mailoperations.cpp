#include "mailoperations.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <set>

#include "lowercase.h"
#include "pop3client.h"
#include "ruletables.h"
#include "settings.h"
#include "keldraCursor.h"
#include "tables.h"

const char* const notConfiguredText = "Please press [Config] button to config the POP3 server.";
const char* const mailboxFilteredText = "Mailbox filtered.  Press [Receive] to receive the email again.";
const char* const messageGoneText = "This message is no longer on the server.";

namespace {

enum Column { idColumn = 0, fromColumn = 1, toColumn = 2, subjectColumn = 3, markColumn = 4 };

// The most of one message read for showing it; the rest is left out.
constexpr qsizetype maxShownBytes = 64 << 20;

// The most messages one receive lists: the first ones of a larger mailbox.
constexpr int maxListedMessages = 100000;

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// A line of a message's source as text: UTF-8 when it is valid UTF-8, else Latin-1, so
// that every byte shows as something.
QString sourceLineText(const QByteArray& line) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8(line);
  return utf8.hasError() ? QString::fromLatin1(line) : text;
}

// Ends the operation's transaction on every path, so that its locks never outlive it.
class CommitAtEnd {
 public:
  explicit CommitAtEnd(dbDatabase& db) : db(db) {}
  ~CommitAtEnd() { db.commit(); }
  CommitAtEnd(const CommitAtEnd&) = delete;
  CommitAtEnd& operator=(const CommitAtEnd&) = delete;

 private:
  dbDatabase& db;
};

// The unique id of message `number`, "" when the server gave none.
std::string uidOf(const std::optional<std::map<int, std::string>>& uids, int number) {
  if (!uids) return {};
  const auto uid = uids->find(number);
  return uid != uids->end() ? uid->second : std::string();
}

// Whether `header` of the current mailbox is the listed message: the Message-ID when
// the message has one, else its grid fields. Servers may add header fields between
// connections, so only the identifying ones are compared.
bool sameHeader(const MailMessage& header, const ListedMessage& message) {
  if (!message.messageId.empty()) return header.messageId == message.messageId;
  return header.messageId.empty() && header.fromAddress == message.from && header.recipients == message.to &&
         header.subject == message.subject;
}

// Finds listed messages again in a later connection to the same mailbox, where the
// server may number them differently: another program may have deleted some, and new
// ones may have arrived. A message is found by its unique id when that id is unique
// both in the listing and on the server now; otherwise (no id, a server without UIDL
// now, or an id that is not unique) by reading the header of each candidate and
// comparing it with the listed one. Whatever is not found for sure counts as gone.
class MessageLocator {
 public:
  MessageLocator(Pop3Client& mailbox, const MessageListing& listing) : mailbox(mailbox) {
    for (const ListedMessage& message : listing.messages) {
      if (!message.uid.empty()) listedUids[message.uid]++;
    }
  }

  // The current number of `message`, or 0.
  int locate(const ListedMessage& message) {
    std::vector<int> candidates{message.number};
    if (!message.uid.empty() && serverUids()) {
      candidates.clear();
      const auto [first, last] = numbersByUid.equal_range(message.uid);
      for (auto it = first; it != last; ++it) candidates.push_back(it->second);
      if (candidates.size() == 1 && listedUids[message.uid] == 1) return candidates.front();
    }
    int found = 0;
    for (int number : candidates) {
      if (!hasHeader(number, message)) continue;
      if (found != 0) return 0;  // two messages look alike: neither is taken
      found = number;
    }
    return found;
  }

 private:
  bool serverUids() {
    if (!asked) {
      asked = true;
      // A listed message's number only goes down as others are deleted.
      if (const auto uids = mailbox.uniqueIds(maxListedMessages)) {
        offered = true;
        for (const auto& [number, uid] : *uids) numbersByUid.emplace(uid, number);
      }
    }
    return offered;
  }

  bool hasHeader(int number, const ListedMessage& message) {
    if (!message.headerKnown) return false;  // nothing to compare with
    try {
      return sameHeader(mailbox.fetchHeaders(number), message);
    } catch (const Pop3Error& error) {
      if (error.kind() != Pop3Failure::refused && error.kind() != Pop3Failure::tooLong) throw;
      return false;  // no such message any more
    }
  }

  Pop3Client& mailbox;
  std::map<std::string, int> listedUids;  // how often each id was listed
  std::multimap<std::string, int> numbersByUid;
  bool asked = false;
  bool offered = false;
};

// The bytes to keep of a message over the size limit: its header, up to and with the
// empty line that ends it; nothing when the kept bytes do not hold the whole header.
std::optional<QByteArray> headerPart(const QByteArray& message) {
  if (message.startsWith("\r\n")) return QByteArray("\r\n");
  const qsizetype end = message.indexOf("\r\n\r\n");
  if (end < 0) return std::nullopt;
  return message.left(end + 4);
}

}  // namespace

// What an operation keeps of the settings it read at its start.
struct MailOperations::KeptSettings {
  bool autoRemove = false;
  bool autoExecute = false;
  QString emailProgram;
  RemovedMailPolicy removed;
  QString account;  // the user name
  QString server;   // "host:port"
};

// A marked listed message and where it is on the server now.
struct MailOperations::Doomed {
  const ListedMessage* message;
  int number;
};

const ListedMessage* MessageListing::find(int number) const {
  const auto found = std::lower_bound(messages.begin(), messages.end(), number,
                                      [](const ListedMessage& message, int wanted) { return message.number < wanted; });
  return found != messages.end() && found->number == number ? &*found : nullptr;
}

int MessageListing::marked() const {
  return int(std::count_if(messages.begin(), messages.end(),
                           [](const ListedMessage& message) { return message.verdict.mark != Mark::none; }));
}

Pop3Settings accountOf(dbDatabase& db, const Settings& settings) {
  Pop3Settings account;
  account.host = fromUtf8(settings.server);
  account.port = settings.port;
  account.username = fromUtf8(settings.username);
  account.password = fromUtf8(settings.password);
  account.security = settings.security == "SSL/TLS"    ? Pop3Security::implicitTls
                     : settings.security == "STARTTLS" ? Pop3Security::startTls
                                                       : Pop3Security::none;
  const CertificateTrust trust = trustedCertificate(db, settings.server, settings.port);
  account.trustedFingerprint = QByteArray::fromStdString(trust.fingerprint);
  account.trustedWhenExpired = trust.acceptExpired;
  return account;
}

QString removedMailDirectory(const keldraDatabase& db) {
  return QString::fromStdString(db.homeDirectory()) + QLatin1Char('/') + QLatin1String(removedMailDirectoryName);
}

int purgeRemovedMail(keldraDatabase& db) {
  const std::optional<Settings> settings = readSettings(db);
  return RemovedMailStore(removedMailDirectory(db)).purge(settings ? settings->removedDays : Settings().removedDays);
}

MailOperations::MailOperations(keldraDatabase& db, Pop3Client& mailbox, MessageListPort& view)
    : db(db), mailbox(mailbox), view(view), removedStore(QString()) {}

// The database is opened after the operations are made: the directory is known once
// it is open.
RemovedMailStore& MailOperations::removedMail() {
  removedStore.setDirectory(removedMailDirectory(db));
  return removedStore;
}

// Reads the settings record, hands the account to the mailbox and the add settings to
// the window. False, after telling the user, when no mailbox is configured.
bool MailOperations::loadSettings(KeptSettings& settings) {
  const std::optional<Settings> stored = readSettings(db);
  if (!stored || stored->server.empty()) {
    view.showMessage(QString::fromLatin1(notConfiguredText));
    return false;
  }
  mailbox.setSettings(accountOf(db, *stored));
  view.setAddSettings(stored->fromAdd, stored->toAdd, stored->subjectAdd);
  settings.autoRemove = stored->autoRemove;
  settings.autoExecute = stored->autoExecute;
  settings.emailProgram = fromUtf8(stored->emailProgram);
  settings.removed.days = stored->removedDays;
  settings.removed.maxBytes = qint64(stored->removedMaxMB) << 20;
  settings.account = fromUtf8(stored->username);
  settings.server = QStringLiteral("%1:%2").arg(fromUtf8(stored->server)).arg(stored->port);
  return true;
}

// Everything the operation reads of the database has been read: committing now means
// no lock is held while the server is waited for, so another process opening the
// database is never kept waiting on the network.
void MailOperations::releaseLocks() { db.commit(); }

// ---------------------------------------------------------------------------------------
// Receive

void MailOperations::receive(const ReceiveOptions& options) {
  CommitAtEnd commit(db);
  KeptSettings settings;
  if (!loadSettings(settings)) return;
  const RuleBook rules = loadRuleBook(db);
  releaseLocks();
  removedMail().purge(settings.removed.days);
  if (!mailbox.isConnected()) mailbox.connectToServer();

  const int announced = mailbox.countMessages();
  const int count = std::min(announced, maxListedMessages);
  std::optional<std::map<int, std::string>> uids;
  if (count > 0) uids = confirmedIds(count, announced);
  startListing(announced);
  const bool removal = options.forceRemove || (options.allowAutoRemove && settings.autoRemove);
  try {
    mailbox.fetchHeadersInOrder(1, count, [&](int number, const MailMessage* header, const Pop3Error*) {
      listMessage(number, uidOf(uids, number), header, rules);
      view.setProgress(std::min(number + 1, count));
    });
    listing.complete = count == announced;
  } catch (const Pop3Cancelled&) {
    endListing();
    throw;
  } catch (const Pop3Error& error) {
    endListing();
    if (removal) removeAfterUnfinishedListing(error);
    throw;
  }
  endListing();
  if (!listing.complete) {
    // The first messages of a mailbox too large to list at once: the rest stays.
    const Pop3Error tooMany(QStringLiteral("The mailbox holds %1 messages; the first %2 were listed.")
                                .arg(announced)
                                .arg(count)
                                .toStdString(),
                            Pop3Failure::tooLong);
    if (removal) remove();
    mailbox.disconnectFromServer();
    throw tooMany;
  }

  if (removal) remove();
  if (options.allowAutoExecute && settings.autoExecute && QFileInfo(settings.emailProgram).isFile()) {
    view.startProgram(settings.emailProgram);
  }
  mailbox.disconnectFromServer();
}

// The unique ids of messages 1..count, once the server has shown that it holds them: a
// count it announced but cannot back by UIDL (or LIST) is refused before anything is
// listed, so no absurd count is ever believed.
std::optional<std::map<int, std::string>> MailOperations::confirmedIds(int count, int announced) {
  std::optional<std::map<int, std::string>> uids = mailbox.uniqueIds(count);
  const std::optional<int> confirmed = uids ? int(uids->size()) : mailbox.listedCount(count);
  if (confirmed && *confirmed >= count) return uids;
  mailbox.disconnectFromServer();
  throw Pop3Error(confirmed ? QStringLiteral("The POP3 server announced %1 messages but lists only %2; nothing was "
                                             "listed.")
                                  .arg(announced)
                                  .arg(*confirmed)
                                  .toStdString()
                            : QStringLiteral("The POP3 server announced %1 messages but lists none of them (it "
                                             "refuses UIDL and LIST); nothing was listed.")
                                  .arg(announced)
                                  .toStdString(),
                  Pop3Failure::protocol);
}

// The server has said how many messages wait: the new listing replaces the old one,
// and the list shows nothing of the old one from now on.
void MailOperations::startListing(int count) {
  listing = MessageListing{};
  listing.connection = mailbox.connectionSerial();
  listing.announced = count;
  removeCount = 0;
  view.setRowCount(1);
  view.setStatusText(2, QStringLiteral("Receiving %1 emails...").arg(count));
  view.showProgress(count);
  // The bar shows the message being fetched.
  if (count > 0) view.setProgress(1);
}

// Lists message `number` in a new row of the list. A header that could not be read
// (`header` null) gives an ERROR row, which carries no mark.
void MailOperations::listMessage(int number, const std::string& uid, const MailMessage* header,
                                 const RuleBook& rules) {
  ListedMessage message;
  message.number = number;
  message.uid = uid;
  if (header != nullptr) {
    message.headerKnown = true;
    message.messageId = header->messageId;
    message.from = header->fromAddress;
    message.to = header->recipients;
    message.subject = header->subject;
    message.verdict = judgeMessage(rules, {message.from, message.to, message.subject});
    if (message.verdict.mark != Mark::none) removeCount++;
  }
  listing.messages.push_back(std::move(message));
  const int row = view.rowCount();
  view.setRowCount(row + 1);
  showRow(row, listing.messages.back());
}

void MailOperations::showRow(int row, const ListedMessage& message) {
  view.setCell(idColumn, row, QString::number(message.number));
  if (!message.headerKnown) {
    for (int column : {fromColumn, toColumn, subjectColumn}) view.setCell(column, row, QStringLiteral("ERROR"));
  } else {
    view.setCell(fromColumn, row, fromUtf8(message.from));
    view.setCell(toColumn, row, fromUtf8(message.to));
    view.setCell(subjectColumn, row, fromUtf8(message.subject));
  }
  view.setCell(markColumn, row, QString::fromLatin1(markText(message.verdict.mark)));
}

// Sorts what was listed by the mark and shows the counts; the listing is complete or
// ended early.
void MailOperations::endListing() {
  view.hideProgress();
  if (view.rowCount() > 1) view.sortByMark();
  showCounts();
  view.messagesListed(listing.complete);
}

void MailOperations::showCounts() {
  const int listed = int(listing.messages.size());
  removeCount = listing.marked();
  view.setStatusText(0, QStringLiteral("Message received: %1").arg(listed));
  view.setStatusText(1, QStringLiteral("To be removed: %1").arg(removeCount));
  QString remained = QStringLiteral("Remained message: %1").arg(listed - removeCount);
  if (!listing.complete) {
    remained += QStringLiteral(" (the receive stopped after %1 of %2 emails)").arg(listed).arg(listing.announced);
  }
  view.setStatusText(2, remained);
}

// The listing ended early but what it listed is sound: its marked messages are removed
// as asked, in a new connection. The listing's failure is the one reported.
void MailOperations::removeAfterUnfinishedListing(const Pop3Error& listingError) {
  if (listing.marked() == 0) return;
  try {
    remove();
  } catch (const Pop3Error& removeError) {
    throw Pop3Error(std::string(listingError.what()) + " Removing the marked messages failed too: " + removeError.what(),
                    listingError.kind());
  }
}

const ListedMessage* MailOperations::listedAt(int row) const {
  if (row < 1 || row >= view.rowCount()) return nullptr;
  bool isNumber = false;
  const int number = view.cell(idColumn, row).toInt(&isNumber);
  return isNumber ? listing.find(number) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Remove

void MailOperations::remove() {
  CommitAtEnd commit(db);
  KeptSettings settings;
  if (!loadSettings(settings)) return;
  releaseLocks();
  // The listed numbers hold only in the connection that listed them.
  const bool sameConnection = mailbox.isConnected() && mailbox.connectionSerial() == listing.connection;
  if (!mailbox.isConnected()) mailbox.connectToServer();

  view.showProgress(view.rowCount());
  std::vector<Doomed> doomed = locateMarked(sameConnection);
  const int skipped = listing.marked() - int(doomed.size());
  QStringList problems;
  const std::vector<RemovedCopy> copies =
      settings.removed.days > 0 ? keepCopies(doomed, settings, problems) : std::vector<RemovedCopy>();
  deleteOnServer(doomed, copies);

  view.setRowCount(1);
  view.hideProgress();
  view.setStatusText(2, QString::fromLatin1(mailboxFilteredText));
  listing = MessageListing{};
  skippedByLastRemove = skipped;
  uncopiedByLastRemove = int(problems.size());
  if (skipped > 0) {
    problems.prepend(QStringLiteral("%1 marked message(s) were no longer on the server and were not deleted.")
                         .arg(skipped));
  }
  if (!problems.isEmpty()) view.showMessage(problems.join(QLatin1Char('\n')));
}

// The marked listed messages in the list's order, each with its number on the server
// now; those no longer found are left out. No number is taken twice.
std::vector<MailOperations::Doomed> MailOperations::locateMarked(bool sameConnection) {
  std::vector<Doomed> doomed;
  std::set<int> taken;
  std::optional<MessageLocator> locator;
  for (int row = 1; row < view.rowCount(); ++row) {
    view.setProgress(row);
    const ListedMessage* message = listedAt(row);
    if (message == nullptr || message->verdict.mark == Mark::none || !message->headerKnown) continue;
    int number = message->number;
    if (!sameConnection) {
      if (!locator) locator.emplace(mailbox, listing);
      number = locator->locate(*message);
    }
    if (number != 0 && taken.insert(number).second) doomed.push_back({message, number});
  }
  return doomed;
}

// Files the copy of one doomed message as RETR delivered it (`raw`, or the `error` its
// RETR met); nothing, with `problem` set, when it cannot be kept.
std::optional<RemovedCopy> MailOperations::fileCopy(RemovedMailStore& store, const ListedMessage& message,
                                                    const Pop3RawMessage* raw, const Pop3Error* error,
                                                    const KeptSettings& settings, QString& problem) {
  if (error != nullptr) {
    problem = QString::fromUtf8(error->what());
    return std::nullopt;
  }
  const bool partial = !raw->complete || raw->bytes.size() > settings.removed.maxBytes;
  const std::optional<QByteArray> bytes = partial ? headerPart(raw->bytes) : raw->bytes;
  if (!bytes) {
    problem = QStringLiteral("its header is larger than the size limit");
    return std::nullopt;
  }
  const std::optional<QString> id = store.file(*bytes, &problem);
  if (!id) return std::nullopt;
  RemovedCopy copy;
  copy.id = *id;
  copy.removed = store.now();
  copy.account = settings.account;
  copy.server = settings.server;
  copy.from = fromUtf8(message.from);
  copy.to = fromUtf8(message.to);
  copy.subject = fromUtf8(message.subject);
  copy.mark = QString::fromLatin1(markText(message.verdict.mark));
  copy.rule = fromUtf8(message.verdict.rule);
  copy.size = bytes->size();
  copy.partial = partial;
  return copy;
}

// Fetches every doomed message (one pipelined batch) and files a copy of it before
// anything is deleted. A message that cannot be fetched or copied is taken off the
// doomed list, with the reason in `problems`. When the batch fails, or the copies
// cannot be recorded, the copies filed are taken back and nothing is deleted.
std::vector<RemovedCopy> MailOperations::keepCopies(std::vector<Doomed>& doomed, const KeptSettings& settings,
                                                    QStringList& problems) {
  if (doomed.empty()) return {};
  std::vector<int> numbers;
  for (const Doomed& message : doomed) numbers.push_back(message.number);
  RemovedMailStore& store = removedMail();
  std::vector<RemovedCopy> copies;
  std::set<int> copied;
  const auto takeBack = [&] {
    QStringList ids;
    for (const RemovedCopy& copy : copies) ids << copy.id;
    store.discard(ids);
  };
  const qsizetype limit = std::max<qsizetype>(settings.removed.maxBytes, Pop3Client::maxHeaderBytes);
  size_t next = 0;
  try {
    mailbox.fetchRawMessages(numbers, limit, [&](int, const Pop3RawMessage* raw, const Pop3Error* error) {
      const ListedMessage& message = *doomed[next++].message;
      QString problem;
      if (std::optional<RemovedCopy> copy = fileCopy(store, message, raw, error, settings, problem)) {
        copies.push_back(std::move(*copy));
        copied.insert(message.number);
      } else {
        problems << QStringLiteral("Message %1 was not deleted: no copy of it could be kept (%2).")
                        .arg(message.number)
                        .arg(problem);
      }
    });
  } catch (...) {
    takeBack();
    throw;
  }
  std::erase_if(doomed, [&](const Doomed& message) { return copied.count(message.message->number) == 0; });
  QString error;
  if (!store.record(copies, &error)) {
    takeBack();
    mailbox.disconnectFromServer();
    throw Pop3Error(QStringLiteral("Nothing was deleted: the copies of the messages could not be recorded (%1).")
                        .arg(error)
                        .toStdString());
  }
  return copies;
}

// Sends the DELEs and QUIT. Until QUIT has gone out the server has deleted nothing,
// so on any failure before it the copies are taken back; after it they stay.
void MailOperations::deleteOnServer(const std::vector<Doomed>& doomed, const std::vector<RemovedCopy>& copies) {
  std::vector<int> numbers;
  for (const Doomed& message : doomed) numbers.push_back(message.number);
  QStringList ids;
  for (const RemovedCopy& copy : copies) ids << copy.id;
  try {
    mailbox.deleteMessages(numbers);
  } catch (const Pop3DeleteRefused& refused) {
    removedMail().discard(ids);
    const auto message = std::find_if(doomed.begin(), doomed.end(),
                                       [&](const Doomed& entry) { return entry.number == refused.number; });
    throw Pop3DeleteRefused(message != doomed.end() ? message->message->number : refused.number);
  } catch (...) {
    removedMail().discard(ids);
    throw;
  }
  mailbox.disconnectFromServer();
}

// ---------------------------------------------------------------------------------------
// Execute and read

bool MailOperations::execute() {
  CommitAtEnd commit(db);
  const std::optional<Settings> stored = readSettings(db);
  if (!stored) return false;
  const QString program = fromUtf8(stored->emailProgram);
  if (!QFileInfo(program).isFile()) return false;  // a missing program: nothing happens
  view.startProgram(program);
  return true;
}

MessageListPort::MessageView messageViewOf(const QByteArray& message, bool source) {
  const MailMessage parsed = parseMailMessage(std::string_view(message.constData(), size_t(message.size())));
  MessageListPort::MessageView view;
  view.source = source;
  view.from = fromUtf8(parsed.fromDisplay);
  view.to = fromUtf8(parsed.recipients);
  view.subject = fromUtf8(parsed.subject);
  if (source) {
    QByteArray text = message;
    if (text.endsWith("\r\n")) text.chop(2);
    for (const QByteArray& line : text.split('\n')) {
      view.lines << sourceLineText(line.endsWith('\r') ? line.chopped(1) : line);
    }
    return view;
  }
  for (const MailPart& part : parsed.parts) {
    if (part.kind == MailPart::Kind::attachment) {
      view.attachments << fromUtf8(part.fileName);
    } else {
      for (const std::string& line : part.lines) view.lines << fromUtf8(line);
    }
  }
  return view;
}

// The number of a listed message in the connection now open, or 0 when it is gone.
int MailOperations::readableNumber(const ListedMessage& message) {
  if (mailbox.connectionSerial() == listing.connection) return message.number;
  return MessageLocator(mailbox, listing).locate(message);
}

void MailOperations::readMessage(int row, int column) {
  const ListedMessage* message = listedAt(row);
  if (message == nullptr) return;
  if (!mailbox.isConnected()) mailbox.connectToServer();
  const int number = readableNumber(*message);
  if (number == 0) {
    mailbox.disconnectFromServer();
    view.showMessage(QString::fromLatin1(messageGoneText));
    return;
  }
  MessageListPort::MessageView shown;
  if (column == markColumn) {
    // The header by TOP for the labels, then every line of the message.
    std::optional<MailMessage> header;
    try {
      header = mailbox.fetchHeaders(number);
    } catch (const Pop3Error& error) {
      if (error.kind() != Pop3Failure::refused && error.kind() != Pop3Failure::tooLong) throw;
    }
    const std::optional<Pop3RawMessage> raw = mailbox.fetchRawMessage(number, maxShownBytes);
    shown = messageViewOf(raw ? raw->bytes : QByteArray(), true);
    if (header) {
      shown.from = fromUtf8(header->fromDisplay);
      shown.to = fromUtf8(header->recipients);
      shown.subject = fromUtf8(header->subject);
    }
  } else {
    const std::optional<Pop3RawMessage> raw = mailbox.fetchRawMessage(number, maxShownBytes);
    shown = messageViewOf(raw ? raw->bytes : QByteArray(), false);
  }
  view.showMessageView(shown);
  mailbox.disconnectFromServer();
}

// ---------------------------------------------------------------------------------------
// Rules added from the list

namespace {

// `rules` with one more rule in the table of list column `column`.
void addToBook(RuleBook& rules, int column, const std::string& lowerRule, bool remove) {
  RuleTexts& table = column == toColumn ? rules.to : column == subjectColumn ? rules.subject : rules.from;
  (remove ? table.remove : table.keep).push_back(lowerRule);
  rules.prepare();
}

}  // namespace

bool MailOperations::addRuleFromList(int column, const QString& text, bool remove) {
  CommitAtEnd commit(db);
  const RuleTable table = RuleTable(column);
  if (findRule(db, table, text)) {
    view.showMessage(duplicateRuleText(table));
    return false;
  }
  RuleBook rules = loadRuleBook(db);
  addToBook(rules, column, lowerText(text.toStdString()), remove);
  int newlyMarked = 0;
  for (const ListedMessage& message : listing.messages) {
    if (!message.headerKnown || message.verdict.mark != Mark::none) continue;
    if (judgeMessage(rules, {message.from, message.to, message.subject}).mark != Mark::none) newlyMarked++;
  }
  const int listed = int(listing.messages.size());
  if (newlyMarked >= 3 && newlyMarked * 2 > listed &&
      !view.askYesNo(QStringLiteral("This rule marks %1 of the %2 listed messages. Add it?").arg(newlyMarked).arg(listed))) {
    return false;
  }
  if (!addRule(db, table, text, remove)) return false;
  reclassify();
  return true;
}

void MailOperations::reclassify() {
  if (listing.messages.empty()) return;
  const RuleBook rules = loadRuleBook(db);
  for (ListedMessage& message : listing.messages) {
    if (message.headerKnown) message.verdict = judgeMessage(rules, {message.from, message.to, message.subject});
  }
  showMarks();
  showCounts();
}

void MailOperations::showMarks() {
  for (int row = 1; row < view.rowCount(); ++row) {
    if (const ListedMessage* message = listedAt(row)) {
      view.setCell(markColumn, row, QString::fromLatin1(markText(message->verdict.mark)));
    }
  }
}

bool deleteCondemningRule(dbDatabase& db, const RemovedCopy& copy) {
  if (copy.rule.isEmpty()) return false;
  const RuleTable table = copy.mark == QLatin1String("To")    ? RuleTable::to
                          : copy.mark == QLatin1String("Sub") ? RuleTable::subject
                                                              : RuleTable::from;
  const std::optional<uint32_t> rule = findRule(db, table, copy.rule);
  if (!rule) return false;
  deleteRule(db, table, *rule);
  return true;
}

// ---------------------------------------------------------------------------------------
// Connection test and trusted certificates

QString testMailbox(Pop3Client& mailbox) {
  mailbox.connectToServer();
  const int count = mailbox.countMessages();
  mailbox.disconnectFromServer();
  return QStringLiteral("Login succeeded: %1 messages waiting.").arg(count);
}

QString MailOperations::testConnection() {
  CommitAtEnd commit(db);
  const std::optional<Settings> stored = readSettings(db);
  if (!stored || stored->server.empty()) throw Pop3Error(notConfiguredText);
  mailbox.setSettings(accountOf(db, *stored));
  releaseLocks();
  return testMailbox(mailbox);
}

void trustCertificate(dbDatabase& db, const Pop3CertificateError& certificate) {
  trustFingerprint(db, certificate.host.toStdString(), certificate.port, certificate.fingerprint.toStdString(),
                   certificate.expired);
  db.commit();
}

QString trustQuestion(const Pop3CertificateError& certificate) {
  if (certificate.changed) {
    return QStringLiteral("The certificate of the POP3 server %1:%2 has CHANGED since you trusted it; the new one is "
                          "%3. Someone may be intercepting the connection.\n"
                          "Trusted before: %4\n"
                          "New: %5\n"
                          "Trust the new certificate for this server from now on?")
        .arg(certificate.host)
        .arg(certificate.port)
        .arg(certificate.problem, readableFingerprint(certificate.trustedBefore),
             readableFingerprint(certificate.fingerprint));
  }
  return QStringLiteral("The certificate of the POP3 server %1:%2 cannot be verified: it is %3.\n"
                        "SHA-256 fingerprint: %4\n"
                        "Trust this certificate for this server from now on?")
      .arg(certificate.host)
      .arg(certificate.port)
      .arg(certificate.problem, readableFingerprint(certificate.fingerprint));
}
