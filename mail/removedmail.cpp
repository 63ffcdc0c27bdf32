/*
 * Keeps a copy of each removed message in a Maildir, with a JSON index describing the copies.
 * file() writes a message into tmp/, renames it into new/ and queues its path in `unsynced`.
 * record() appends entries to the index through writeIndex(), which fsyncs the queued copies in
 * parallel before renaming the new index into place, so no entry names a copy that a crash could
 * lose. The reading and removing methods all read the index and find files through pathOf(), in
 * new/ or in cur/ with reader flags added.
 */
#include "removedmail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstring>

const char* const removedMailDirectoryName = "removed-mail";

namespace {

const QString indexName = QStringLiteral("index.json");

// Copies synced at once at the end of a batch.
constexpr qsizetype syncThreads = 8;

// Reads errno at the moment of the call, so callers must capture it before a later system call
// (such as close) overwrites it.
QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// CRLF line ends as the server sends them, LF as Maildir files keep them. Every LF of
// a server message ends a line and follows a CR, so the two are exact inverses.
QByteArray toLf(const QByteArray& crlf) {
  QByteArray lf = crlf;
  // "A\r\nB\r\n" (6 bytes) becomes "A\nB\n" (4 bytes); a lone CR stays as it is.
  return lf.replace("\r\n", "\n");
}
QByteArray toCrlf(const QByteArray& lf) {
  QByteArray crlf = lf;
  return crlf.replace("\n", "\r\n");
}

// The default Writer: write(2) adapted to the Writer signature so that a replacement can stand in
// for it.
long writeToDescriptor(int fd, const char* data, unsigned long size) { return long(::write(fd, data, size)); }

// Writes all of `bytes` to `fd` through `writer`, retrying on EINTR.
bool writeAll(const RemovedMailStore::Writer& writer, int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    // Partial writes are resumed from where they stopped: for 10 bytes, a return of 4 and then one
    // of 6 finishes the loop.
    const long written = writer(fd, data, (unsigned long)left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes would repeat forever, so it is reported as a full disk and
      // systemError() shows ENOSPC.
      if (written == 0) errno = ENOSPC;
      return false;
    }
    data += written;
    left -= written;
  }
  return true;
}

bool syncPath(const QString& path, int flags) {
  // A read-only descriptor is enough for fsync, so the same call serves files and, with
  // O_DIRECTORY, directories.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Syncing the parent directory makes a new or renamed entry in it survive a crash.
bool syncDirectoryOf(const QString& path) { return syncPath(QFileInfo(path).path(), O_DIRECTORY); }

// A Maildir host name: "/" and ":" cannot stand in a file name or before the flags.
QString maildirHostName() {
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
  // truncated; a failure or an empty name falls back to "localhost".
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  QString name = QString::fromLocal8Bit(host);
  // The octal escapes used in Maildir names take the place of the two characters.
  name.replace(QLatin1Char('/'), QStringLiteral("\\057"));
  name.replace(QLatin1Char(':'), QStringLiteral("\\072"));
  return name;
}

QJsonObject toJson(const RemovedCopy& copy) {
  // The time is stored as ISO text in UTC; size goes in as a JSON number (double), exact up to
  // 2^53 bytes.
  return QJsonObject{{QStringLiteral("id"), copy.id},
                     {QStringLiteral("removed"), copy.removed.toUTC().toString(Qt::ISODate)},
                     {QStringLiteral("account"), copy.account},
                     {QStringLiteral("server"), copy.server},
                     {QStringLiteral("from"), copy.from},
                     {QStringLiteral("to"), copy.to},
                     {QStringLiteral("subject"), copy.subject},
                     {QStringLiteral("mark"), copy.mark},
                     {QStringLiteral("rule"), copy.rule},
                     {QStringLiteral("size"), double(copy.size)},
                     {QStringLiteral("partial"), copy.partial}};
}

RemovedCopy fromJson(const QJsonObject& json) {
  RemovedCopy copy;
  copy.id = json.value(QStringLiteral("id")).toString();
  // A missing or malformed time yields an invalid QDateTime, and a missing size below reads as 0.
  copy.removed = QDateTime::fromString(json.value(QStringLiteral("removed")).toString(), Qt::ISODate).toUTC();
  copy.account = json.value(QStringLiteral("account")).toString();
  copy.server = json.value(QStringLiteral("server")).toString();
  copy.from = json.value(QStringLiteral("from")).toString();
  copy.to = json.value(QStringLiteral("to")).toString();
  copy.subject = json.value(QStringLiteral("subject")).toString();
  copy.mark = json.value(QStringLiteral("mark")).toString();
  copy.rule = json.value(QStringLiteral("rule")).toString();
  copy.size = qint64(json.value(QStringLiteral("size")).toDouble());
  copy.partial = json.value(QStringLiteral("partial")).toBool();
  return copy;
}

// A copy's file name is its id, or its id with the flags a mail reader adds
// (":2,S" once read).
bool namesCopy(const QString& fileName, const QString& id) {
  // For id "5.M1P2Q3.h", "5.M1P2Q3.h:2,S" matches, while "5.M1P2Q3.hx" does not, because the
  // prefix must be followed by ':'.
  return fileName == id || (fileName.startsWith(id) && fileName.mid(id.size()).startsWith(QLatin1Char(':')));
}

// Everything before the first ':', so flagged names in cur/ map back to their index id.
QString idOfFile(const QString& fileName) { return fileName.section(QLatin1Char(':'), 0, 0); }

}  // namespace

// Without a clock, now() and purge() use the current UTC time.
RemovedMailStore::RemovedMailStore(QString directory, Clock clock)
    : writer(writeToDescriptor),
      dir(std::move(directory)),
      clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {}

bool RemovedMailStore::makeDirectories(QString* error) {
  // The store directory comes first so that its subdirectories can be made; only that one level is
  // created.
  for (const QString& path : {dir, dir + QStringLiteral("/tmp"), dir + QStringLiteral("/new"), dir + QStringLiteral("/cur")}) {
    const QByteArray name = QFile::encodeName(path);
    // EEXIST is accepted so repeated calls cost nothing; the stat below then confirms that the
    // existing entry is a directory.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
      *error = QStringLiteral("Cannot create %1: %2").arg(path, systemError());
      return false;
    }
    struct stat status {};
    if (::stat(name.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      *error = QStringLiteral("Cannot create %1: a file of that name is in the way").arg(path);
      return false;
    }
    // Copies hold private mail: owner only, also when created more open before.
    if ((status.st_mode & 0777) != 0700) ::chmod(name.constData(), 0700);
  }
  return true;
}

QString RemovedMailStore::uniqueName() {
  const QDateTime at = QDateTime::currentDateTimeUtc();
  const qint64 ms = at.toMSecsSinceEpoch();
  // Seconds, microseconds (milliseconds times 1000), process id, a per-object counter and host: at
  // 5123 ms, pid 42 and the first copy this gives "5.M123000P42Q1.host".
  return QStringLiteral("%1.M%2P%3Q%4.%5")
      .arg(ms / 1000)
      .arg((ms % 1000) * 1000)
      .arg(::getpid())
      .arg(++filed)
      .arg(maildirHostName());
}

std::optional<QString> RemovedMailStore::file(const QByteArray& message, QString* error) {
  if (!makeDirectories(error)) return std::nullopt;
  const QString name = uniqueName();
  const QString temporary = dir + QStringLiteral("/tmp/") + name;
  const QByteArray temporaryName = QFile::encodeName(temporary);
  // O_EXCL makes the open fail instead of overwriting a file that already has this name.
  const int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = QStringLiteral("Cannot write %1: %2").arg(temporary, systemError());
    return std::nullopt;
  }
  const bool written = writeAll(writer, fd, toLf(message));
  // Captured here because close() below may change errno.
  const QString problem = systemError();
  const bool closed = ::close(fd) == 0;
  const QString final = dir + QStringLiteral("/new/") + name;
  // Only a complete file is renamed into new/; on any failure both names are unlinked, so no
  // partial copy remains visible.
  if (!written || !closed || ::rename(temporaryName.constData(), QFile::encodeName(final).constData()) != 0) {
    *error = QStringLiteral("Cannot write %1: %2").arg(temporary, written && closed ? systemError() : problem);
    ::unlink(temporaryName.constData());
    ::unlink(QFile::encodeName(final).constData());
    return std::nullopt;
  }
  // The copy is not durable yet; the next writeIndex() syncs it before any index entry can name
  // it.
  unsynced << final;
  return name;
}

std::vector<RemovedCopy> RemovedMailStore::readIndex() const {
  QFile file(dir + QLatin1Char('/') + indexName);
  // A missing or unreadable index reads as empty, and so does malformed JSON below.
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::vector<RemovedCopy> copies;
  const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("copies")).toArray();
  for (const QJsonValue& entry : entries) {
    RemovedCopy copy = fromJson(entry.toObject());
    // Entries without an id are dropped, since no file could be found for them.
    if (!copy.id.isEmpty()) copies.push_back(std::move(copy));
  }
  return copies;
}

// Replaces the index: the copies filed before it are synced first, then a temporary
// file, synced, is renamed over it and the directory synced.
bool RemovedMailStore::writeIndex(const std::vector<RemovedCopy>& copies, QString* error) {
  if (!makeDirectories(error)) return false;
  QJsonArray entries;
  for (const RemovedCopy& copy : copies) entries.append(toJson(copy));
  const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("copies"), entries}}).toJson(QJsonDocument::Indented);
  const QString path = dir + QLatin1Char('/') + indexName;
  const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".new"));
  // O_TRUNC reuses an "index.json.new" left behind by an earlier failed attempt.
  const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && writeAll(writer, fd, text) && ::fdatasync(fd) == 0;
  const QString problem = systemError();
  if (fd >= 0 && ::close(fd) != 0) written = false;
  // The copies are synced after the index text but before the rename, so the new index only
  // becomes visible once every copy it may name is on disk.
  if (written && !syncPending()) written = false;
  // rename() replaces the old index in one step; on failure the temporary is removed and the old
  // index stays in force.
  if (!written || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0 || !syncDirectoryOf(path)) {
    *error = QStringLiteral("Cannot write %1: %2").arg(path, written ? systemError() : problem);
    ::unlink(temporary.constData());
    return false;
  }
  return true;
}

bool RemovedMailStore::syncPending() {
  // Several syncs in flight at once share the file system's journal commits.
  std::atomic<qsizetype> next = 0;
  std::atomic<bool> failed = false;
  auto worker = [&] {
    // The shared atomic counter hands each index out exactly once; every thread loops until the
    // list is exhausted.
    for (qsizetype i = next++; i < unsynced.size(); i = next++) {
      if (!syncPath(unsynced[i], 0) && errno != ENOENT) failed = true;  // a copy discarded meanwhile needs no sync
    }
  };
  std::vector<std::thread> workers;
  // Threads number min(pending, 8): 3 paths get 3 threads, 20 get 8, an empty list gets none.
  for (qsizetype i = 0; i < std::min<qsizetype>(unsynced.size(), syncThreads); i++) workers.emplace_back(worker);
  for (std::thread& thread : workers) thread.join();
  // On failure the list is kept, so the next index write syncs the same copies again.
  if (failed) return false;
  // Every queued path is in new/, so syncing the directory of the first one covers them all.
  if (!unsynced.isEmpty() && !syncDirectoryOf(unsynced.front())) return false;
  unsynced.clear();
  return true;
}

bool RemovedMailStore::record(const std::vector<RemovedCopy>& copies, QString* error) {
  if (copies.empty()) return true;
  // Read, append, rewrite: the new index holds the existing entries followed by these.
  std::vector<RemovedCopy> all = readIndex();
  all.insert(all.end(), copies.begin(), copies.end());
  return writeIndex(all, error);
}

QString RemovedMailStore::pathOf(const QString& id) const {
  // An empty id or one containing '/' finds nothing, so an id cannot name a path outside new/ and
  // cur/.
  if (id.isEmpty() || id.contains(QLatin1Char('/'))) return {};
  const QString fresh = dir + QStringLiteral("/new/") + id;
  // An unread copy keeps its exact name in new/; in cur/ a reader may have added flags, so that
  // directory is scanned.
  if (QFileInfo(fresh).isFile()) return fresh;
  const QDir seen(dir + QStringLiteral("/cur"));
  for (const QString& name : seen.entryList(QDir::Files)) {
    if (namesCopy(name, id)) return seen.filePath(name);
  }
  return {};
}

void RemovedMailStore::discard(const QStringList& ids) {
  if (ids.isEmpty()) return;
  std::vector<RemovedCopy> kept = readIndex();
  // The index is rewritten before the files are deleted, so at no point does an index entry
  // outlive its file.
  std::erase_if(kept, [&](const RemovedCopy& copy) { return ids.contains(copy.id); });
  QString error;
  writeIndex(kept, &error);  // on failure the files go all the same; list() skips entries without one
  for (const QString& id : ids) {
    const QString path = pathOf(id);
    if (!path.isEmpty()) QFile::remove(path);
  }
}

std::vector<RemovedCopy> RemovedMailStore::list() const {
  std::vector<RemovedCopy> copies = readIndex();
  // Entries whose file is gone are hidden, which also covers discard() deleting files after an
  // index write failed.
  std::erase_if(copies, [this](const RemovedCopy& copy) { return pathOf(copy.id).isEmpty(); });
  // Newest first; stable_sort keeps index order among copies removed at the same moment.
  std::stable_sort(copies.begin(), copies.end(),
                   [](const RemovedCopy& a, const RemovedCopy& b) { return a.removed > b.removed; });
  return copies;
}

std::optional<RemovedCopy> RemovedMailStore::find(const QString& id) const {
  // Searches list(), so an entry whose file is gone is not found.
  for (RemovedCopy& copy : list()) {
    if (copy.id == id) return copy;
  }
  return std::nullopt;
}

std::optional<QByteArray> RemovedMailStore::source(const QString& id) const {
  QFile file(pathOf(id));
  // An id pathOf() cannot resolve leaves the file name empty and yields nothing.
  if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  return toCrlf(file.readAll());
}

bool RemovedMailStore::remove(const QString& id) {
  if (!find(id)) return false;
  discard({id});
  return true;
}

int RemovedMailStore::purge(int days) {
  // With days 30 and a clock reading noon, the cutoff is noon 30 days earlier, and a copy removed
  // exactly then expires; a negative count acts as 0 for the cutoff.
  const QDateTime cutoff = clock().addDays(-qint64(std::max(days, 0)));
  std::vector<RemovedCopy> copies = readIndex();
  QStringList expired;
  for (const RemovedCopy& copy : copies) {
    if (days == 0 || copy.removed <= cutoff) expired << copy.id;
  }
  QSet<QString> indexed;
  for (const RemovedCopy& copy : copies) indexed.insert(copy.id);
  // Files no entry describes: copies whose message was never deleted.
  for (const QString& sub : {QStringLiteral("tmp"), QStringLiteral("new"), QStringLiteral("cur")}) {
    const QDir files(dir + QLatin1Char('/') + sub);
    for (const QFileInfo& info : files.entryInfoList(QDir::Files)) {
      // A file whose id has an index entry is left to the expiry of its entry, whatever its age;
      // unindexed files are judged by modification time instead.
      if (indexed.contains(idOfFile(info.fileName()))) continue;
      if (days == 0 || info.lastModified().toUTC() <= cutoff) QFile::remove(info.filePath());
    }
  }
  // Counted before discard(), so an expired entry whose file was already gone still counts.
  const int count = int(expired.size());
  discard(expired);
  return count;
}

bool copyMatches(const RemovedCopy& copy, const QString& search) {
  // Surrounding whitespace is ignored, so a search of only spaces matches every copy.
  const QString wanted = search.trimmed();
  if (wanted.isEmpty()) return true;
  for (const QString* field : {&copy.from, &copy.to, &copy.subject, &copy.rule}) {
    if (field->contains(wanted, Qt::CaseInsensitive)) return true;
  }
  return false;
}

QString removalReason(const RemovedCopy& copy) {
  if (!copy.rule.isEmpty()) return copy.mark + QStringLiteral(": ") + copy.rule;
  if (copy.mark == QLatin1String("To")) return QStringLiteral("To: not an accepted recipient");
  // Mark "From" with no rule gives "From: no sender".
  return copy.mark + QStringLiteral(": no sender");
}

std::optional<QString> writeEmlFile(const RemovedMailStore& store, const QString& id, const QString& directory,
                                    QString* error) {
  const std::optional<QByteArray> message = store.source(id);
  if (!message) {
    *error = QStringLiteral("The copy %1 is gone.").arg(id);
    return std::nullopt;
  }
  const QByteArray name = QFile::encodeName(directory);
  // Only the last directory level is created, owner-only; an existing one is used as it is.
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
    *error = QStringLiteral("Cannot create %1: %2").arg(directory, systemError());
    return std::nullopt;
  }
  // QSaveFile writes a temporary and renames it on commit(), so an existing .eml for this id is
  // replaced whole or not at all.
  QSaveFile file(directory + QLatin1Char('/') + id + QStringLiteral(".eml"));
  if (!file.open(QIODevice::WriteOnly) || file.write(*message) != message->size() || !file.commit()) {
    *error = QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString());
    return std::nullopt;
  }
  // Permissions are narrowed to the owner after commit, once the file has its final name.
  QFile::setPermissions(file.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return file.fileName();
}
