// Helpers of the mail operation tests: a test account's database and operations, a
// message list that can stop a receive as the user's Esc does, and another mail
// program changing the mailbox in between.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mailoperations.h"
#include "messagetable.h"
#include "pop3client.h"
#include "tables.h"
#include "testaccount.h"
#include "testsupport.h"

namespace testsupport {

// Another mail program deletes message `number` of the test account.
inline void deleteByAnotherClient(uint16_t port, int number) {
  Pop3Client other;
  Pop3Settings account;
  account.host = QStringLiteral("127.0.0.1");
  account.port = port;
  account.username = QStringLiteral("filter");
  account.password = QStringLiteral("secret");
  other.setSettings(account);
  other.connectToServer();
  other.deleteMessage(number);
  other.disconnectFromServer();
}

// The message list, which can also stop the receive once it has listed `stopAfter` rows,
// as the user's Esc does.
class TestTable : public MessageTable {
 public:
  void setRowCount(int count) override {
    MessageTable::setRowCount(count);
    if (mailbox != nullptr && count - 1 == stopAfter) mailbox->cancel();
  }
  Pop3Client* mailbox = nullptr;
  int stopAfter = -1;
};

// A database with one settings record pointing at `port`, the mail operations over an
// in-memory message list, and the client they drive.
class MailboxUser {
 public:
  explicit MailboxUser(uint16_t port, const std::string& user = "filter", const std::string& password = "secret") {
    EXPECT_TRUE(db.open(name.c_str(), dir.file("mail.kld").c_str()));
    insertConfig(db, testAccountConfig(port, user.c_str(), password.c_str()));
    db.commit();
  }
  ~MailboxUser() { db.close(); }

  // The next receive stops once it has listed `rows` rows.
  void stopReceiveAfter(int rows) {
    table.mailbox = &mailbox;
    table.stopAfter = rows;
  }
  void receiveAndRemove() {
    MailOperations::ReceiveOptions options;
    options.forceRemove = true;
    operations.receive(options);
  }

  void setAutoRemove(bool on) {
    change([on](Config& config) { config.autoRemove = on; });
  }
  void change(const std::function<void(Config&)>& edit) {
    {
      keldraCursor<Config> config(dbCursorForUpdate, &db);
      selectConfig(config);
      edit(*config.get());
      config.update();
    }
    db.commit();
  }
  template <class Rule>
  void addRule(const char* text, bool remove) {
    insertRule<Rule>(db, text, remove);
    db.commit();
  }

  testsupport::TempDir dir;
  std::string name = testsupport::uniqueName("mailuser");
  keldraDatabase db{dbReadWrite, 1048576, 4194304, 65536, 1};
  TestTable table;
  Pop3Client mailbox;
  MailOperations operations{db, mailbox, table};
  RemovedMailStore& removed = operations.removedMail();
};

}  // namespace testsupport
