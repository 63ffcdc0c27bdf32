// The database of a mail benchmark: a fresh directory under /tmp with a database whose
// settings point at a local test server (plain POP3), removed with its contents at the
// end, copies of removed mail included.
#pragma once

#include <QDir>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "keldraCursor.h"
#include "tables.h"
#include "testaccount.h"

class BenchMailbox {
 public:
  BenchMailbox(const char* name, uint16_t port, const std::string& user, const std::string& password) {
    char directory[] = "/tmp/postsift_bench.XXXXXX";
    if (mkdtemp(directory) == nullptr) throw std::runtime_error("cannot make a directory under /tmp");
    dir = directory;
    if (!db.open(name, (dir + "/bench.kld").c_str())) throw std::runtime_error("cannot open the database");
    insertConfig(db, testsupport::testAccountConfig(port, user.c_str(), password.c_str()));
    db.commit();
  }
  ~BenchMailbox() {
    db.close();
    QDir(QString::fromStdString(dir)).removeRecursively();
  }
  BenchMailbox(const BenchMailbox&) = delete;
  BenchMailbox& operator=(const BenchMailbox&) = delete;

  keldraDatabase db{dbReadWrite, 1048576, 4194304, 65536, 1};

 private:
  std::string dir;
};
