// Removed mail: a copy of every message the program deletes on the server, so that no
// deletion (by a wrong rule, a slip of the mouse, or a fault of the program) is final.
//
// The copies live in a standard Maildir, "removed-mail" in the data directory (tmp/,
// new/ and cur/ with owner-only modes), which mutt, NeoMutt and Thunderbird's import
// read as it stands. Each file holds the message's bytes as the server sent them, dot-
// stuffing undone, with lines ending in LF as Maildir readers expect. Beside the
// message directories, "index.json" describes each copy: when it was removed, from
// which account, its From, To and Subject, and the mark and rule that condemned it.
//
// Invariants, for the remove operation that uses the store:
//   - a copy's file is written and moved to new/ before its index entry is written;
//     record() syncs every copy filed since the last index write, then new/, then the
//     new index, so copies and index are durable before it returns, and it returns
//     before any DELE is sent (syncing once per batch lets the kernel write the
//     copies back while later messages still arrive, and the syncs run side by side
//     so that they share the file system's journal commits);
//   - a copy whose message was not deleted (the server refused, the session ended
//     before QUIT) is taken back with discard();
//   - a file without an index entry is a copy whose message was never deleted; purge()
//     removes such files once they are as old as an expired copy.
// The index is replaced as a whole (temporary file, sync, rename, directory sync), so
// a crash leaves either the old or the new one.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// One copy of a removed message.
struct RemovedCopy {
  QString id;         // the Maildir file's unique name (without the ":2,..." flags readers add)
  QDateTime removed;  // when it was deleted on the server, UTC
  QString account;    // the mailbox's user name
  QString server;     // "host:port"
  QString from, to, subject;
  QString mark;       // "From", "To" or "Sub"
  QString rule;       // the rule text that condemned it; "" when no single rule did
  qint64 size = 0;    // bytes of the message as the server sent it (CRLF line ends)
  bool partial = false;  // only the header was kept: the message was over the size limit
};

// The settings of removed mail as the operations use them.
struct RemovedMailPolicy {
  int days = 30;            // keep copies this long; 0: keep none and delete without one
  qint64 maxBytes = 25 << 20;  // a larger message keeps only its header
};

class RemovedMailStore {
 public:
  using Clock = std::function<QDateTime()>;
  // Writes `size` bytes to the open file `fd` as write(2) does; a test replaces it to
  // make the disk look full.
  using Writer = std::function<long(int fd, const char* data, unsigned long size)>;

  // The store in `directory` (created when the first copy is filed).
  explicit RemovedMailStore(QString directory, Clock clock = nullptr);

  const QString& directory() const { return dir; }
  void setDirectory(QString directory) { dir = std::move(directory); }
  QDateTime now() const { return clock(); }

  // Files one message, given with CRLF line ends, and returns its id; nothing, with
  // `error` set, when it cannot be written completely. It is durable once record()
  // has returned.
  std::optional<QString> file(const QByteArray& message, QString* error);
  // Adds index entries for copies already filed and makes both durable. False, with
  // `error` set, when the index cannot be written; the index is then unchanged.
  bool record(const std::vector<RemovedCopy>& copies, QString* error);
  // Removes copies and their index entries.
  void discard(const QStringList& ids);

  // The copies described by the index whose file exists, newest first.
  std::vector<RemovedCopy> list() const;
  std::optional<RemovedCopy> find(const QString& id) const;
  // The message as the server sent it: CRLF line ends.
  std::optional<QByteArray> source(const QString& id) const;
  // Removes one copy; false when there is no such copy.
  bool remove(const QString& id);
  // Removes the copies removed `days` days ago or earlier (all of them for 0), and
  // files without an index entry as old. Returns the number of copies removed.
  int purge(int days);

  Writer writer;

 private:
  QString pathOf(const QString& id) const;  // "" when the file is gone
  std::vector<RemovedCopy> readIndex() const;
  bool writeIndex(const std::vector<RemovedCopy>& copies, QString* error);
  bool makeDirectories(QString* error);
  QString uniqueName();
  // Syncs the copies filed since the last index write and new/.
  bool syncPending();

  QString dir;
  Clock clock;
  int filed = 0;  // copies filed by this object, for unique names
  QStringList unsynced;  // copies filed since the last index write
};

// Whether a copy's From, To, Subject or rule contains `search`, in any letter case;
// every copy for an empty search.
bool copyMatches(const RemovedCopy& copy, const QString& search);

// What removed a copy, for people: "From: spam.example", "To: not an accepted
// recipient", "From: no sender".
QString removalReason(const RemovedCopy& copy);

// Writes a copy as an .eml file (CRLF line ends, as the server sent it) into
// `directory`, made private to its owner when missing; returns its path, or nothing
// with `error` set.
std::optional<QString> writeEmlFile(const RemovedMailStore& store, const QString& id, const QString& directory,
                                    QString* error);

// The name of the Maildir of removed mail inside the data directory.
extern const char* const removedMailDirectoryName;  // "removed-mail"
