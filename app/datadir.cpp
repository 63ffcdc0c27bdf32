#include "datadir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

QString defaultDataDirectory() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

namespace {

// Gives the file at `path` exactly `mode`, never through a symbolic link (the link's
// target may be anybody's). False when it cannot.
bool setPrivateMode(const QString& path, int flags, mode_t mode) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
  if (fd < 0) return false;
  struct stat status {};
  const bool done = ::fstat(fd, &status) == 0 && ((status.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
  ::close(fd);
  return done;
}

}  // namespace

bool enterDataDirectory(QString* error, const QString& directory, const QString& databaseName) {
  const bool ownDirectory = directory.isEmpty();
  const QString path = ownDirectory ? defaultDataDirectory() : directory;
  if (path.isEmpty()) {
    *error = QStringLiteral("no per-user data directory is known");
    return false;
  }
  const QByteArray name = QFile::encodeName(path);
  const QString database = QDir(path).filePath(databaseName + QStringLiteral(".kld"));
  struct stat link {};
  struct stat status {};
  if (::lstat(name.constData(), &link) != 0) {
    // Created here: ours, and private from the start.
    if (!QDir().mkpath(QFileInfo(QDir(path).absolutePath()).path()) || ::mkdir(name.constData(), 0700) != 0) {
      *error = QStringLiteral("cannot create %1").arg(path);
      return false;
    }
  } else if (::stat(name.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    *error = QStringLiteral("%1 is not a directory").arg(path);
    return false;
  } else if (status.st_uid != ::geteuid()) {
    *error = QStringLiteral("%1 belongs to another user; give a directory of your own").arg(path);
    return false;
  } else if ((status.st_mode & 077) != 0 && (S_ISLNK(link.st_mode) || (!ownDirectory && !QFile::exists(database)))) {
    // A directory others may use (a shared one such as /tmp) is never made private
    // behind their backs, nor anything through a symbolic link: only Postsift's own
    // directory, or one that holds its database.
    *error = QStringLiteral("%1 can be read or written by other users; give a private directory (mode 0700) or one "
                            "that does not exist yet")
                 .arg(path);
    return false;
  }
  // The database holds the mailbox password: the directory and the file are the
  // owner's only, also when an earlier version made them more open.
  if (!S_ISLNK(link.st_mode) && !setPrivateMode(path, O_DIRECTORY, 0700)) {
    *error = QStringLiteral("cannot make %1 private").arg(path);
    return false;
  }
  if (QFile::exists(database) && !setPrivateMode(database, 0, 0600)) {
    *error = QStringLiteral("cannot make %1 private (it must be a file of its own, not a link)").arg(database);
    return false;
  }
  if (!QDir::setCurrent(path)) {
    *error = QStringLiteral("cannot change to %1").arg(path);
    return false;
  }
  return true;
}
