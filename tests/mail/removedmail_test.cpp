// The store of removed mail: a Maildir that mail readers take as it stands, copies that
// come back byte for byte, an index that survives, expiry by an injected clock, and
// writes that fail without leaving half a copy behind.
#include "removedmail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "testsupport.h"

namespace {

RemovedCopy describe(const QString& id, const QDateTime& when, const QString& subject) {
  RemovedCopy copy;
  copy.id = id;
  copy.removed = when;
  copy.account = QStringLiteral("filter");
  copy.server = QStringLiteral("pop.example:110");
  copy.from = QStringLiteral("shop@spam.example");
  copy.to = QStringLiteral("me@home.example");
  copy.subject = subject;
  copy.mark = QStringLiteral("From");
  copy.rule = QStringLiteral("spam.example");
  return copy;
}

int modeOf(const QString& path) {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) return -1;
  return int(status.st_mode & 0777);
}

class RemovedMailTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp;
  QDateTime clock = QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);
  RemovedMailStore store{QString::fromStdString(temp.file("removed-mail")), [this] { return clock; }};

  QString fileAndRecord(const QByteArray& message, const QString& subject) {
    QString error;
    const std::optional<QString> id = store.file(message, &error);
    EXPECT_TRUE(id) << error.toStdString();
    if (!id) return {};
    EXPECT_TRUE(store.record({describe(*id, clock, subject)}, &error)) << error.toStdString();
    return *id;
  }
};

TEST_F(RemovedMailTest, ACopyIsAMaildirMessageThatComesBackByteForByte) {
  // A dot-stuffed line undone, a lone CR inside a line, a CR before the line end, and
  // 8-bit bytes: all come back as the server sent them.
  const QByteArray message = "From: shop@spam.example\r\nSubject: Offer\r\n\r\n.hidden dot\r\nbare\rcr\r\n"
                             "cr before end\r\r\n\xff\xfe bytes\r\n";
  const QString id = fileAndRecord(message, QStringLiteral("Offer"));
  ASSERT_FALSE(id.isEmpty());

  const QString dir = store.directory();
  for (const char* sub : {"tmp", "new", "cur"}) {
    EXPECT_TRUE(QFileInfo(dir + QLatin1Char('/') + QLatin1String(sub)).isDir()) << sub;
    EXPECT_EQ(modeOf(dir + QLatin1Char('/') + QLatin1String(sub)), 0700) << sub;
  }
  EXPECT_EQ(modeOf(dir), 0700);
  // In new/, under a unique name without "/" or ":", the lines ending in LF.
  const QString path = dir + QStringLiteral("/new/") + id;
  EXPECT_FALSE(id.contains(QLatin1Char(':')));
  EXPECT_EQ(modeOf(path), 0600);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("From: shop@spam.example\nSubject: Offer\n\n.hidden dot\nbare\rcr\n"
                                       "cr before end\r\n\xff\xfe bytes\n"));
  EXPECT_TRUE(QDir(dir + QStringLiteral("/tmp")).isEmpty());
  EXPECT_EQ(store.source(id), message);

  // A mail reader that has shown the message moves it to cur/ with flags: still found.
  ASSERT_TRUE(QFile::rename(path, dir + QStringLiteral("/cur/") + id + QStringLiteral(":2,S")));
  EXPECT_EQ(store.source(id), message);
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].subject, "Offer");
}

TEST_F(RemovedMailTest, NamesAreUniqueAndTheListIsNewestFirst) {
  QStringList ids;
  for (int day = 0; day < 3; ++day) {
    ids << fileAndRecord("Subject: " + QByteArray::number(day) + "\r\n\r\n", QString::number(day));
    clock = clock.addDays(1);
  }
  EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 3);
  const std::vector<RemovedCopy> copies = store.list();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].subject, "2");
  EXPECT_EQ(copies[2].subject, "0");
  // The index keeps every field.
  const RemovedMailStore reopened(store.directory());
  const std::optional<RemovedCopy> copy = reopened.find(ids[1]);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->account, "filter");
  EXPECT_EQ(copy->server, "pop.example:110");
  EXPECT_EQ(copy->rule, "spam.example");
  EXPECT_EQ(copy->mark, "From");
  EXPECT_EQ(copy->removed, QDateTime(QDate(2026, 12, 2), QTime(12, 0), Qt::UTC));
}

TEST_F(RemovedMailTest, PurgeRemovesExpiredCopiesAndOrphanedFiles) {
  // Files are dated by the real clock: the injected one starts from it.
  clock = QDateTime::currentDateTimeUtc();
  const QString old = fileAndRecord("Subject: old\r\n\r\n", QStringLiteral("old"));
  // A file no index entry describes: a copy whose message was never deleted.
  QString error;
  const std::optional<QString> orphan = store.file("Subject: orphan\r\n\r\n", &error);
  ASSERT_TRUE(orphan);
  const QString orphanPath = store.directory() + QStringLiteral("/new/") + *orphan;
  clock = clock.addDays(10);
  const QString recent = fileAndRecord("Subject: recent\r\n\r\n", QStringLiteral("recent"));

  EXPECT_EQ(store.purge(30), 0);  // nothing is 30 days old yet
  EXPECT_TRUE(QFileInfo::exists(orphanPath));

  clock = clock.addDays(25);  // old and the orphan are 35 days old, recent 25
  EXPECT_EQ(store.purge(30), 1);
  EXPECT_FALSE(store.find(old));
  EXPECT_TRUE(store.find(recent));
  EXPECT_FALSE(QFileInfo::exists(orphanPath));

  // 0 days keeps nothing.
  EXPECT_EQ(store.purge(0), 1);
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(QDir(store.directory() + QStringLiteral("/new")).isEmpty());
}

TEST_F(RemovedMailTest, AFailedWriteLeavesNoCopy) {
  // A full disk: the second write fails with ENOSPC.
  int writes = 0;
  store.writer = [&writes](int, const char*, unsigned long size) -> long {
    if (++writes == 1) return long(size / 2);
    errno = ENOSPC;
    return -1;
  };
  QString error;
  EXPECT_FALSE(store.file("Subject: big\r\n\r\nbody\r\n", &error));
  EXPECT_TRUE(error.contains(QStringLiteral("No space left"))) << error.toStdString();
  EXPECT_TRUE(QDir(store.directory() + QStringLiteral("/tmp")).isEmpty());
  EXPECT_TRUE(QDir(store.directory() + QStringLiteral("/new")).isEmpty());

  // A file where the Maildir should be (no permission stops root, a file does).
  testsupport::TempDir other;
  ASSERT_TRUE(testsupport::writeFile(other.file("removed-mail"), {'x'}));
  RemovedMailStore blocked(QString::fromStdString(other.file("removed-mail")));
  EXPECT_FALSE(blocked.file("Subject: x\r\n\r\n", &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(blocked.record({describe(QStringLiteral("x"), clock, QStringLiteral("x"))}, &error));
}

TEST_F(RemovedMailTest, DiscardAndRemoveTakeCopiesBack) {
  const QString first = fileAndRecord("Subject: 1\r\n\r\n", QStringLiteral("1"));
  const QString second = fileAndRecord("Subject: 2\r\n\r\n", QStringLiteral("2"));
  store.discard({first});
  EXPECT_FALSE(store.find(first));
  EXPECT_FALSE(store.source(first));
  EXPECT_TRUE(store.remove(second));
  EXPECT_FALSE(store.remove(second));
  EXPECT_TRUE(store.list().empty());
  // Ids never reach outside the store.
  EXPECT_FALSE(store.source(QStringLiteral("../index.json")));
}

}  // namespace
