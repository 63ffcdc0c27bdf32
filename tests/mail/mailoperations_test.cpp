// The mail operations against a real Dovecot POP3 server, seen through a proxy that
// records every command, and against a scripted server for the faults a real one does
// not produce. The safety of deleting runs through all of it: only a message that the
// last receive listed and the rules condemn is ever deleted, and only after a copy of
// it is kept.
#include "mailoperations.h"

#include <QDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailboxuser.h"
#include "mailserver.h"
#include "messagetable.h"
#include "pop3client.h"
#include "samplemail.h"
#include "settings.h"
#include "tables.h"
#include "testsupport.h"

namespace {

using Commands = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;
using testsupport::deleteByAnotherClient;
using testsupport::MailboxUser;
using testsupport::mailMessage;

Rows rowsOf(const std::vector<MessageTable::Row>& rows) {
  Rows result;
  for (const MessageTable::Row& row : rows) {
    std::vector<std::string> texts;
    for (const QString& text : row) texts.push_back(text.toStdString());
    result.push_back(texts);
  }
  return result;
}

// Whether some stored message has this subject.
bool holdsSubject(const std::vector<std::string>& messages, const std::string& subject) {
  for (const std::string& message : messages) {
    if (message.find("Subject: " + subject + "\r\n") != std::string::npos) return true;
  }
  return false;
}

// Whether some copy of removed mail has this subject.
bool copyHasSubject(RemovedMailStore& store, const std::string& subject) {
  for (const RemovedCopy& copy : store.list()) {
    if (copy.subject.toStdString() == subject) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Against Dovecot

class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new testsupport::DovecotServer;
    proxy = new testsupport::RecordingProxy(server->port());
  }
  static void TearDownTestSuite() {
    delete proxy;
    delete server;
  }
  void SetUp() override { proxy->clear(); }

  // The commands of the sessions so far, once every connection has ended.
  static Commands commands() {
    EXPECT_TRUE(proxy->waitIdle());
    return proxy->commands();
  }

  static testsupport::DovecotServer* server;
  static testsupport::RecordingProxy* proxy;
  MailboxUser user{proxy->port()};
};

testsupport::DovecotServer* DovecotTest::server = nullptr;
testsupport::RecordingProxy* DovecotTest::proxy = nullptr;

const Commands login{"USER filter", "PASS secret", "CAPA"};

// The login followed by `after`.
Commands loginThen(const Commands& after) {
  Commands all = login;
  all.insert(all.end(), after.begin(), after.end());
  return all;
}

TEST_F(DovecotTest, ReceiveListsClassifiesAndSortsWithoutDeleting) {
  server->setMessages({mailMessage("Alice <alice@friends.example>", "me@home.example", "Lunch"),
                       mailMessage("shop@spam.example", "me@home.example", "Big offer"),
                       mailMessage("bob@work.example", "me@home.example, Boss <boss@work.example>", "Report")});
  user.addRule<EmailFrom>("spam.example", true);

  user.operations.receive();
  EXPECT_EQ(commands(), loginThen({"STAT", "UIDL", "TOP 1 0", "TOP 2 0", "TOP 3 0", "QUIT"}));
  EXPECT_EQ(rowsOf(user.table.listedRows),
            (Rows{{"1", "alice@friends.example", "me@home.example", "Lunch", ""},
                  {"3", "bob@work.example", "me@home.example, Boss <boss@work.example>", "Report", ""},
                  {"2", "shop@spam.example", "me@home.example", "Big offer", "From"}}));
  EXPECT_EQ(user.table.status, (std::array<QString, 3>{"Message received: 3", "To be removed: 1", "Remained message: 2"}));
  EXPECT_EQ(user.operations.removeCount, 1);
  EXPECT_FALSE(user.mailbox.isConnected());
  EXPECT_EQ(server->messages().size(), 3u);

  // The counter starts from 0 again and the marks come out the same.
  user.operations.receive();
  EXPECT_EQ(rowsOf(user.table.listedRows)[2][4], "From");
  EXPECT_EQ(user.operations.removeCount, 1);
}

TEST_F(DovecotTest, AutoRemoveDeletesTheMarkedMessagesInDisplayOrderOnTheSameConnection) {
  server->setMessages({mailMessage("a@lists.example", "news@lists.example", "Digest"),
                       mailMessage("shop@spam.example", "me@home.example", "Offer"),
                       mailMessage("c@else.example", "me@home.example", "You won a prize"),
                       mailMessage("d@friends.example", "me@home.example", "Hi")});
  user.addRule<EmailTo>("news@lists", true);
  user.addRule<EmailFrom>("spam.example", true);
  user.addRule<EmailSubject>("prize", true);
  user.setAutoRemove(true);

  const std::vector<std::string> served = server->messages();
  user.operations.receive();
  // Sorted by mark: "" (4), "From" (2), "Sub" (3), "To" (1); deleted in that order, each
  // fetched for its copy before any DELE.
  EXPECT_EQ(commands(), loginThen({"STAT", "UIDL", "TOP 1 0", "TOP 2 0", "TOP 3 0", "TOP 4 0", "RETR 2", "RETR 3",
                                   "RETR 1", "DELE 2", "DELE 3", "DELE 1", "QUIT"}));
  // The copies are the messages as the server had them, with the mark and rule.
  const std::vector<RemovedCopy> copies = user.removed.list();
  ASSERT_EQ(copies.size(), 3u);
  for (const RemovedCopy& copy : copies) {
    const auto original = std::find_if(served.begin(), served.end(), [&](const std::string& message) {
      return message.find("Subject: " + copy.subject.toStdString() + "\r\n") != std::string::npos;
    });
    ASSERT_NE(original, served.end()) << copy.subject.toStdString();
    EXPECT_EQ(user.removed.source(copy.id)->toStdString(), *original);
    EXPECT_EQ(copy.size, qint64(original->size()));
    EXPECT_FALSE(copy.partial);
    EXPECT_EQ(copy.server, QStringLiteral("127.0.0.1:%1").arg(proxy->port()));
    EXPECT_EQ(copy.account, "filter");
  }
  const auto prize = std::find_if(copies.begin(), copies.end(), [](const RemovedCopy& c) { return c.subject == "You won a prize"; });
  ASSERT_NE(prize, copies.end());
  EXPECT_EQ(prize->mark, "Sub");
  EXPECT_EQ(prize->rule, "prize");
  EXPECT_EQ(user.table.rowCount(), 1);
  EXPECT_EQ(user.table.status[2], mailboxFilteredText);
  EXPECT_EQ(user.table.status[1], "To be removed: 3");
  const auto left = server->messages();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(holdsSubject(left, "Hi"));
}

TEST_F(DovecotTest, AutoExecuteStartsAnExistingMailProgramOnly) {
  server->setMessages({mailMessage("a@x.example", "me@home.example", "One")});
  user.change([](Config& config) {
    config.autoExecute = true;
    config.emailProgram = "/nonexistent/mailer";
  });
  user.operations.receive();
  EXPECT_TRUE(user.table.startedPrograms.isEmpty());
  user.change([](Config& config) { config.emailProgram = "/bin/true"; });
  user.operations.receive();
  EXPECT_EQ(user.table.startedPrograms, QStringList{"/bin/true"});
  // The command line never acts on it.
  MailOperations::ReceiveOptions options;
  options.allowAutoExecute = false;
  user.operations.receive(options);
  EXPECT_EQ(user.table.startedPrograms.size(), 1);
}

TEST_F(DovecotTest, EmptyMailboxAndEmptyList) {
  server->setMessages({});
  user.operations.receive();
  EXPECT_EQ(commands(), loginThen({"STAT", "QUIT"}));
  EXPECT_EQ(user.table.rowCount(), 1);
  EXPECT_EQ(user.table.status, (std::array<QString, 3>{"Message received: 0", "To be removed: 0", "Remained message: 0"}));

  // Remove with nothing listed still logs in and out.
  proxy->clear();
  user.operations.remove();
  EXPECT_EQ(commands(), loginThen({"QUIT"}));
  EXPECT_EQ(user.table.status[2], mailboxFilteredText);
  EXPECT_EQ(user.table.status[0], "Message received: 0");
}

TEST_F(DovecotTest, RemoveWithoutMarksDeletesNothing) {
  server->setMessages({mailMessage("a@x.example", "me@home.example", "One")});
  user.operations.receive();
  proxy->clear();
  user.operations.remove();
  EXPECT_EQ(commands(), loginThen({"QUIT"}));
  EXPECT_EQ(server->messages().size(), 1u);
}

// Between the receive and a later remove, another client deletes a message and a new
// one arrives: the remove finds the listed messages again by their unique ids.
TEST_F(DovecotTest, RemoveInANewConnectionDeletesExactlyTheListedMarkedMessages) {
  server->setMessages({mailMessage("a@friends.example", "me@home.example", "Keep one"),
                       mailMessage("shop@spam.example", "me@home.example", "Spam two"),
                       mailMessage("c@friends.example", "me@home.example", "Keep three"),
                       mailMessage("deals@spam.example", "me@home.example", "Spam four")});
  user.addRule<EmailFrom>("spam.example", true);
  user.operations.receive();

  deleteByAnotherClient(server->port(), 1);
  server->deliver(mailMessage("new@spam.example", "me@home.example", "Spam five, never listed"));

  proxy->clear();
  user.operations.remove();
  EXPECT_EQ(commands(), loginThen({"UIDL", "RETR 1", "RETR 3", "DELE 1", "DELE 3", "QUIT"}));
  const auto left = server->messages();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(holdsSubject(left, "Keep three"));
  EXPECT_TRUE(holdsSubject(left, "Spam five, never listed"));
  EXPECT_EQ(user.operations.skippedByLastRemove, 0);
}

TEST_F(DovecotTest, RemoveInANewConnectionSkipsAndReportsMarkedMessagesThatAreGone) {
  server->setMessages({mailMessage("shop@spam.example", "me@home.example", "Spam one"),
                       mailMessage("deals@spam.example", "me@home.example", "Spam two")});
  user.addRule<EmailFrom>("spam.example", true);
  user.operations.receive();

  deleteByAnotherClient(server->port(), 1);

  proxy->clear();
  user.operations.remove();
  EXPECT_EQ(commands(), loginThen({"UIDL", "RETR 1", "DELE 1", "QUIT"}));
  EXPECT_TRUE(server->messages().empty());
  EXPECT_EQ(user.operations.skippedByLastRemove, 1);
  ASSERT_EQ(user.table.messages.size(), 1);
  EXPECT_TRUE(user.table.messages[0].startsWith("1 marked message"));
}

TEST_F(DovecotTest, ReadingAMessageNeverDeletesIt) {
  server->setMessages({mailMessage("a@x.example", "me@home.example", "First"), testsupport::messageWithAttachments()});
  user.operations.receive();

  // Decoded view: one RETR; the attachment names and the text part's lines.
  proxy->clear();
  user.operations.readMessage(2, 0);
  EXPECT_EQ(commands(), loginThen({"UIDL", "RETR 2", "QUIT"}));
  ASSERT_EQ(user.table.views.size(), 1u);
  const MessageListPort::MessageView& decoded = user.table.views[0];
  EXPECT_FALSE(decoded.source);
  EXPECT_EQ(decoded.from, "Carol <carol@example.org>");
  EXPECT_EQ(decoded.to, "me@home.example");
  EXPECT_EQ(decoded.subject, "Photos from the trip");
  EXPECT_EQ(decoded.attachments, (QStringList{"beach.jpg", "行程.pdf"}));
  EXPECT_EQ(decoded.lines, (QStringList{"Here are the photos.", "See you soon."}));

  // Source view: the header with TOP, then every line with RETR.
  proxy->clear();
  user.operations.readMessage(2, 4);
  EXPECT_EQ(commands(), loginThen({"UIDL", "TOP 2 0", "RETR 2", "QUIT"}));
  ASSERT_EQ(user.table.views.size(), 2u);
  const MessageListPort::MessageView& source = user.table.views[1];
  EXPECT_TRUE(source.source);
  EXPECT_EQ(source.subject, "Photos from the trip");
  EXPECT_TRUE(source.lines.contains("Subject: Photos from the trip"));
  EXPECT_TRUE(source.lines.contains("/9j/4AAQSkZJRgABAQ=="));
  EXPECT_TRUE(source.attachments.isEmpty());
  EXPECT_EQ(server->messages().size(), 2u);
}

// A receive stopped by Esc after another program changed the mailbox: the list holds
// only what this receive listed, and a remove acts on nothing else.
TEST_F(DovecotTest, AStoppedReceiveListsOnlyTheRowsItReachedAndRemoveActsOnThem) {
  server->setMessages({mailMessage("shop@spam.example", "me@home.example", "Spam one"),
                       mailMessage("a@friends.example", "me@home.example", "Keep two"),
                       mailMessage("b@friends.example", "me@home.example", "Keep three"),
                       mailMessage("deals@spam.example", "me@home.example", "Spam four")});
  user.addRule<EmailFrom>("spam.example", true);
  user.operations.receive();
  ASSERT_EQ(user.table.rowCount(), 5);

  deleteByAnotherClient(server->port(), 1);
  user.stopReceiveAfter(1);
  EXPECT_THROW(user.operations.receive(), Pop3Cancelled);
  EXPECT_EQ(rowsOf(std::vector<MessageTable::Row>(user.table.rows.begin() + 1, user.table.rows.end())),
            (Rows{{"1", "a@friends.example", "me@home.example", "Keep two", ""}}));
  EXPECT_FALSE(user.table.complete);
  EXPECT_EQ(user.table.status[0], "Message received: 1");
  EXPECT_EQ(user.table.status[1], "To be removed: 0");
  EXPECT_EQ(user.table.status[2], "Remained message: 1 (the receive stopped after 1 of 3 emails)");

  proxy->clear();
  user.operations.remove();
  for (const std::string& command : commands()) EXPECT_NE(command.rfind("DELE", 0), 0u) << command;
  EXPECT_EQ(server->messages().size(), 3u);
}

// A header line over the line limit makes that one message an ERROR row, which is
// never deleted; the listing goes on and the condemned messages listed are removed.
TEST_F(DovecotTest, AnOverLongHeaderLineCondemnsNothingButItsOwnRowIsUnmarked) {
  const std::string longLine = "X-Long: " + std::string(1536 * 1024, 'x') + "\r\n";
  server->setMessages({mailMessage("shop@spam.example", "me@home.example", "Spam one"),
                       mailMessage("a@friends.example", "me@home.example", "Huge header", "Hi.\r\n", longLine),
                       mailMessage("b@friends.example", "me@home.example", "Keep three"),
                       mailMessage("deals@spam.example", "me@home.example", "Spam four"),
                       mailMessage("c@friends.example", "me@home.example", "Keep five")});
  user.addRule<EmailFrom>("spam.example", true);
  user.receiveAndRemove();
  EXPECT_EQ(rowsOf(user.table.listedRows),
            (Rows{{"2", "ERROR", "ERROR", "ERROR", ""},
                  {"3", "b@friends.example", "me@home.example", "Keep three", ""},
                  {"5", "c@friends.example", "me@home.example", "Keep five", ""},
                  {"1", "shop@spam.example", "me@home.example", "Spam one", "From"},
                  {"4", "deals@spam.example", "me@home.example", "Spam four", "From"}}));
  EXPECT_EQ(user.table.listedStatus[2], "Remained message: 3");
  const auto left = server->messages();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_TRUE(holdsSubject(left, "Huge header"));
  EXPECT_TRUE(holdsSubject(left, "Keep three"));
  EXPECT_TRUE(holdsSubject(left, "Keep five"));
}

// Mail from "root" or "MAILER-DAEMON" has a sender, and an accepted-recipient rule
// with an empty text accepts no one without condemning everyone.
TEST_F(DovecotTest, SystemMailAndAnEmptyAcceptedRecipientRuleCondemnNothing) {
  server->setMessages({mailMessage("root", "me@home.example", "Cron job output"),
                       mailMessage("Mail Delivery System <MAILER-DAEMON>", "me@home.example", "Undelivered mail"),
                       mailMessage("a@friends.example", "", "No recipients")});
  user.addRule<EmailTo>("", false);
  user.receiveAndRemove();
  EXPECT_EQ(rowsOf(user.table.listedRows), (Rows{{"1", "root", "me@home.example", "Cron job output", ""},
                                                 {"2", "MAILER-DAEMON", "me@home.example", "Undelivered mail", ""},
                                                 {"3", "a@friends.example", "", "No recipients", ""}}));
  EXPECT_EQ(server->messages().size(), 3u);
}

// After another program deleted a message, reading a listed one shows that message,
// and one that is gone says so.
TEST_F(DovecotTest, ReadingAfterTheMailboxChangedFindsTheListedMessage) {
  server->setMessages({mailMessage("a@x.example", "me@home.example", "First"),
                       mailMessage("b@x.example", "me@home.example", "Second"),
                       mailMessage("c@x.example", "me@home.example", "Third")});
  user.operations.receive();
  deleteByAnotherClient(server->port(), 1);

  user.operations.readMessage(3, 0);  // rows in message order: row 3 is "Third", now number 2
  ASSERT_EQ(user.table.views.size(), 1u);
  EXPECT_EQ(user.table.views[0].subject, "Third");
  user.operations.readMessage(3, 4);
  ASSERT_EQ(user.table.views.size(), 2u);
  EXPECT_EQ(user.table.views[1].subject, "Third");
  EXPECT_TRUE(user.table.views[1].lines.contains("Subject: Third"));

  user.operations.readMessage(1, 0);  // "First" is gone
  EXPECT_EQ(user.table.views.size(), 2u);
  EXPECT_EQ(user.table.messages.value(0), messageGoneText);
}

// A rule added from the list that would mark most of what is listed is asked about
// first; and marking from the list follows the whole classification, keep rules too.
TEST_F(DovecotTest, RulesFromTheListAskBeforeMarkingMostAndHonourKeepRules) {
  server->setMessages({mailMessage("boss@work.example", "me@home.example", "Special offer for the team"),
                       mailMessage("shop@spam.example", "me@home.example", "Special offer"),
                       mailMessage("a@friends.example", "me@home.example", "Lunch"),
                       mailMessage("b@friends.example", "me@home.example", "Dinner")});
  user.addRule<EmailFrom>("boss@work.example", false);
  user.operations.receive();

  // A double click on the user's own address: 3 of 4 would be marked (the boss is
  // kept). No: nothing changes.
  user.table.answer = false;
  EXPECT_FALSE(user.operations.addRuleFromList(2, "me@home.example", true));
  EXPECT_EQ(user.table.questions, QStringList{"This rule marks 3 of the 4 listed messages. Add it?"});
  EXPECT_EQ(user.operations.removeCount, 0);
  {
    keldraCursor<EmailTo> rules(dbCursorForReading, &user.db);
    EXPECT_EQ(rules.select(), 0u);
  }
  user.db.commit();

  // "offer" condemns the shop's message, not the boss's, which a keep rule protects.
  EXPECT_TRUE(user.operations.addRuleFromList(3, "Offer", true));
  EXPECT_EQ(user.table.questions.size(), 1);  // 1 of 4: not asked
  Rows rows;
  for (int row = 1; row < user.table.rowCount(); ++row) {
    rows.push_back({user.table.cell(3, row).toStdString(), user.table.cell(4, row).toStdString()});
  }
  EXPECT_EQ(rows, (Rows{{"Special offer for the team", ""}, {"Special offer", "Sub"}, {"Lunch", ""}, {"Dinner", ""}}));
  EXPECT_EQ(user.operations.removeCount, 1);
  EXPECT_EQ(user.table.status[1], "To be removed: 1");
  EXPECT_EQ(user.table.status[2], "Remained message: 3");

  user.operations.remove();
  const auto left = server->messages();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_FALSE(holdsSubject(left, "Special offer"));
  ASSERT_EQ(user.removed.list().size(), 1u);
  EXPECT_EQ(user.removed.list()[0].rule, "offer");
}

// A message whose copy cannot be kept stays on the server; the others go.
TEST_F(DovecotTest, AMessageWhoseCopyFailsIsNotDeleted) {
  server->setMessages({mailMessage("shop@spam.example", "me@home.example", "Spam one"),
                       mailMessage("deals@spam.example", "me@home.example", "Spam two")});
  user.addRule<EmailFrom>("spam.example", true);
  int written = 0;
  user.removed.writer = [&written](int fd, const char* data, unsigned long size) -> long {
    if (++written == 2) {  // the second message's file: the disk is full
      errno = ENOSPC;
      return -1;
    }
    return long(::write(fd, data, size));
  };
  user.receiveAndRemove();
  const auto left = server->messages();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(holdsSubject(left, "Spam two"));
  EXPECT_EQ(user.operations.uncopiedByLastRemove, 1);
  ASSERT_EQ(user.table.messages.size(), 1);
  EXPECT_TRUE(user.table.messages[0].startsWith("Message 2 was not deleted: no copy of it could be kept"))
      << user.table.messages[0].toStdString();
  EXPECT_TRUE(copyHasSubject(user.removed, "Spam one"));
  EXPECT_FALSE(copyHasSubject(user.removed, "Spam two"));

  // A file where the store should be: nothing can be copied, nothing is deleted.
  user.removed.writer = [](int fd, const char* data, unsigned long size) { return long(::write(fd, data, size)); };
  const QString storeDir = user.removed.directory();
  ASSERT_TRUE(QDir(storeDir).removeRecursively());
  ASSERT_TRUE(testsupport::writeFile(storeDir.toStdString(), {'x'}));
  user.table.messages.clear();
  user.receiveAndRemove();
  EXPECT_EQ(server->messages().size(), 1u);
  EXPECT_EQ(user.operations.uncopiedByLastRemove, 1);
}

// A message over the size limit keeps only its header, and says so; with 0 days no
// copy is kept and the message is deleted as before.
TEST_F(DovecotTest, LargeMessagesKeepTheirHeaderAndZeroDaysKeepsNone) {
  const std::string body(600 * 1024, 'b');
  server->setMessages({mailMessage("shop@spam.example", "me@home.example", "Big spam", body + "\r\n")});
  user.addRule<EmailFrom>("spam.example", true);
  {
    keldraCursor<RemovedMailSettings> none(dbCursorForReading, &user.db);
    EXPECT_EQ(none.select(), 0u);  // the defaults apply until the user changes them
  }
  std::optional<Settings> settings = readSettings(user.db);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->removedDays, 30);
  EXPECT_EQ(settings->removedMaxMB, 25);
  settings->removedMaxMB = 0;  // any body is too large
  ASSERT_TRUE(writeSettings(user.db, *settings));
  user.db.commit();

  user.receiveAndRemove();
  EXPECT_TRUE(server->messages().empty());
  ASSERT_EQ(user.removed.list().size(), 1u);
  const RemovedCopy copy = user.removed.list()[0];
  EXPECT_TRUE(copy.partial);
  const std::string kept = user.removed.source(copy.id)->toStdString();
  EXPECT_EQ(kept.substr(kept.size() - 4), "\r\n\r\n");
  EXPECT_NE(kept.find("Subject: Big spam\r\n"), std::string::npos);
  EXPECT_EQ(copy.size, qint64(kept.size()));

  settings->removedDays = 0;
  ASSERT_TRUE(writeSettings(user.db, *settings));
  user.db.commit();
  server->setMessages({mailMessage("shop@spam.example", "me@home.example", "Spam")});
  proxy->clear();
  user.receiveAndRemove();
  EXPECT_TRUE(server->messages().empty());
  const Commands sent = commands();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("RETR", 0) == 0; }), 0);
  EXPECT_TRUE(user.removed.list().empty());  // the receive purged the copy kept before
}

// ---------------------------------------------------------------------------------------
// Faults, with a scripted server

using Fault = testsupport::ScriptedPop3Server::Fault;

class FaultTest : public ::testing::Test {
 protected:
  std::vector<std::string> threeMessages() {
    return {mailMessage("a@one.example", "me@home.example", "One"), mailMessage("b@two.example", "me@home.example", "Two"),
            mailMessage("c@three.example", "me@home.example", "Three")};
  }
  testsupport::ScriptedPop3Server server{threeMessages()};
  MailboxUser user{server.port()};

  Commands commands() {
    EXPECT_TRUE(server.waitIdle());
    return server.commands();
  }
  // Faults `command` (and only it) with `fault`.
  void fault(const std::string& command, Fault with) {
    server.setFaultHook([command, with](const std::string& line) { return line == command ? with : Fault{}; });
  }
};

TEST_F(FaultTest, RefusedLoginEndsTheOperation) {
  fault("PASS secret", Fault::replyWith("-ERR [AUTH] Authentication failed."));
  try {
    user.operations.receive();
    ADD_FAILURE() << "no error";
  } catch (const Pop3Error& error) {
    EXPECT_NE(std::string(error.what()).find("refused the login: [AUTH] Authentication failed."), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(user.mailbox.isConnected());
  EXPECT_EQ(commands(), (Commands{"USER filter", "PASS secret"}));
  EXPECT_EQ(user.table.rowCount(), 1);
}

TEST_F(FaultTest, AHeaderTheServerRefusesGivesOneUnmarkedErrorRow) {
  fault("TOP 2 0", Fault::replyWith("-ERR no such message"));
  user.operations.receive();
  EXPECT_EQ(rowsOf(user.table.listedRows), (Rows{{"1", "a@one.example", "me@home.example", "One", ""},
                                                 {"2", "ERROR", "ERROR", "ERROR", ""},
                                                 {"3", "c@three.example", "me@home.example", "Three", ""}}));
  EXPECT_EQ(user.table.status[1], "To be removed: 0");
  EXPECT_EQ(user.table.status[2], "Remained message: 3");
  EXPECT_EQ(commands().back(), "QUIT");
}

// A connection that breaks while headers are fetched ends the listing: the rows not
// reached are not listed, and with removal asked for only the condemned messages that
// were listed go.
TEST_F(FaultTest, ABrokenConnectionEndsTheListingAndOnlyListedCondemnedMessagesGo) {
  user.addRule<EmailFrom>("one.example", true);
  user.addRule<EmailFrom>("three.example", true);
  fault("TOP 2 0", Fault::dropAtOnce());
  try {
    user.receiveAndRemove();
    ADD_FAILURE() << "no error";
  } catch (const Pop3Error& error) {
    EXPECT_EQ(error.kind(), Pop3Failure::closed) << error.what();
  }
  EXPECT_EQ(rowsOf(user.table.listedRows), (Rows{{"1", "a@one.example", "me@home.example", "One", "From"}}));
  EXPECT_FALSE(user.table.complete);
  EXPECT_EQ(user.table.listedStatus[2], "Remained message: 0 (the receive stopped after 1 of 3 emails)");
  const auto left = server.messages();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(holdsSubject(left, "Two"));
  EXPECT_TRUE(holdsSubject(left, "Three"));  // condemned by the rules, but never listed
}

TEST_F(FaultTest, AnOverLongLineEndsOnlyItsOwnReply) {
  fault("TOP 1 0", Fault::replyWith("+OK\r\nSubject: " + std::string(Pop3Client::maxLineLength, 'x') + "\r\n."));
  user.operations.receive();
  EXPECT_EQ(rowsOf(user.table.listedRows), (Rows{{"1", "ERROR", "ERROR", "ERROR", ""},
                                                 {"2", "b@two.example", "me@home.example", "Two", ""},
                                                 {"3", "c@three.example", "me@home.example", "Three", ""}}));
  EXPECT_TRUE(user.table.complete);
}

// Without TOP every row is an ERROR row: nothing is deleted, and each message can
// still be read.
TEST_F(FaultTest, AServerWithoutTopDeletesNothing) {
  user.addRule<EmailFrom>("example", true);
  server.setFaultHook([](const std::string& line) {
    return line.rfind("TOP", 0) == 0 ? Fault::replyWith("-ERR unknown command") : Fault{};
  });
  user.receiveAndRemove();
  ASSERT_EQ(user.table.listedRows.size(), 3u);
  for (const auto& row : rowsOf(user.table.listedRows)) EXPECT_EQ(row[4], "");
  EXPECT_EQ(user.table.listedStatus[1], "To be removed: 0");
  EXPECT_EQ(server.messages().size(), 3u);

  user.operations.receive();
  user.operations.readMessage(2, 0);
  ASSERT_EQ(user.table.views.size(), 1u);
  EXPECT_EQ(user.table.views[0].subject, "Two");
  user.operations.readMessage(2, 4);
  ASSERT_EQ(user.table.views.size(), 2u);
  EXPECT_EQ(user.table.views[1].subject, "Two");
  for (const std::string& command : commands()) EXPECT_NE(command.rfind("DELE", 0), 0u) << command;
}

// A refused DELE takes every deletion of the session back, with pipelining or without,
// and the next receive starts afresh.
TEST_F(FaultTest, ARefusedDeleteDeletesNothingWithOrWithoutPipelining) {
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one command at a time");
    user.mailbox.allowPipelining(pipelined);
    user.addRule<EmailFrom>("example", true);  // every message
    fault("DELE 2", Fault::replyWith("-ERR message is locked"));
    const size_t before = commands().size();
    try {
      user.receiveAndRemove();
      ADD_FAILURE() << "no error";
    } catch (const Pop3DeleteRefused& refused) {
      EXPECT_STREQ(refused.what(), "The server refused to delete message 2; nothing was deleted.");
    }
    Commands sent = commands();
    sent.erase(sent.begin(), sent.begin() + long(before));
    const Commands tail(sent.end() - 2, sent.end());
    EXPECT_EQ(tail, (Commands{"RSET", "QUIT"}));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "DELE 3"), pipelined ? 1 : 0);
    EXPECT_EQ(server.messages().size(), 3u);
    EXPECT_TRUE(user.removed.list().empty());  // no copy of what was not deleted
    EXPECT_FALSE(user.mailbox.isConnected());

    server.setFaultHook(nullptr);
    user.operations.receive();
    EXPECT_TRUE(user.table.complete);
    EXPECT_EQ(user.table.listedRows.size(), 3u);
    {
      keldraCursor<EmailFrom> rules(dbCursorForUpdate, &user.db);
      if (rules.select() > 0) {
        while (!rules.isEmpty()) rules.remove();
      }
    }
    user.db.commit();
  }
}

// A connection that breaks while the copies are fetched: nothing is deleted, and no
// copy is left of what stayed on the server.
TEST_F(FaultTest, ABreakWhileCopyingDeletesNothingAndKeepsNoCopy) {
  user.addRule<EmailFrom>("example", true);
  fault("RETR 2", Fault::dropAtOnce());
  EXPECT_THROW(user.receiveAndRemove(), Pop3Error);
  EXPECT_TRUE(server.waitIdle());
  EXPECT_EQ(server.messages().size(), 3u);
  for (const std::string& command : server.commands()) EXPECT_NE(command.rfind("DELE", 0), 0u) << command;
  EXPECT_TRUE(user.removed.list().empty());
  EXPECT_TRUE(QDir(user.removed.directory() + "/new").isEmpty());
}

// Two messages with the same unique id: the one that was condemned is found by its
// header, never guessed.
TEST_F(FaultTest, DuplicateUniqueIdsAreToldApartByTheHeader) {
  server.setFaultHook([](const std::string& line) {
    return line == "UIDL" ? Fault::replyWith("+OK\r\n1 same\r\n2 same\r\n3 other\r\n.") : Fault{};
  });
  user.addRule<EmailFrom>("one.example", true);
  user.operations.receive();
  const size_t before = commands().size();
  user.operations.remove();
  Commands sent = commands();
  sent.erase(sent.begin(), sent.begin() + long(before));
  EXPECT_EQ(sent, loginThen({"UIDL", "TOP 1 0", "TOP 2 0", "RETR 1", "DELE 1", "QUIT"}));
  const auto left = server.messages();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(holdsSubject(left, "Two"));
  EXPECT_TRUE(holdsSubject(left, "Three"));

  // Two listed messages that look alike under one id: neither is taken.
  server.deliver(mailMessage("x@one.example", "me@home.example", "Same"));
  server.deliver(mailMessage("x@one.example", "me@home.example", "Same"));
  server.setFaultHook([](const std::string& line) {
    return line == "UIDL" ? Fault::replyWith("+OK\r\n1 a\r\n2 b\r\n3 same\r\n4 same\r\n.") : Fault{};
  });
  user.operations.receive();
  user.operations.remove();
  EXPECT_EQ(server.messages().size(), 4u);
  EXPECT_EQ(user.operations.skippedByLastRemove, 2);
}

TEST_F(FaultTest, AServerThatStopsAnsweringEndsTheOperationAfterTheReadTimeOut) {
  fault("TOP 2 0", Fault::staySilent());
  user.mailbox.setReadTimeout(300);
  EXPECT_THROW(user.operations.receive(), Pop3Timeout);
  EXPECT_FALSE(user.mailbox.isConnected());
  EXPECT_EQ(user.table.cell(1, 1), "a@one.example");  // the list keeps what it had
  const Commands sent = commands();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "TOP 2 0"), sent.end());
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "QUIT"), sent.end());
}

TEST_F(FaultTest, CancelDropsTheConnectionWithoutQuit) {
  user.setAutoRemove(true);
  user.addRule<EmailFrom>("example", true);
  fault("TOP 2 0", Fault::delayBy(3000));
  QTimer::singleShot(200, &user.mailbox, [this] { user.mailbox.cancel(); });
  EXPECT_THROW(user.operations.receive(), Pop3Cancelled);
  const Commands sent = commands();
  ASSERT_GE(sent.size(), 7u);
  EXPECT_EQ(Commands(sent.begin(), sent.begin() + 7), loginThen({"STAT", "UIDL", "TOP 1 0", "TOP 2 0"}));
  for (const std::string& command : sent) {
    EXPECT_NE(command, "QUIT");
    EXPECT_EQ(command.rfind("DELE", 0), std::string::npos);
  }
  EXPECT_EQ(server.messages().size(), 3u);
}

// Without UIDL a remove in a new connection checks each marked message by its header
// before deleting it, and leaves alone what it cannot find at its listed number.
TEST_F(FaultTest, WithoutUniqueIdsARemoveVerifiesEachMessageByItsHeader) {
  server.setFaultHook([](const std::string& line) {
    return line == "UIDL" ? Fault::replyWith("-ERR command not available") : Fault{};
  });
  user.addRule<EmailFrom>("two.example", true);
  user.addRule<EmailFrom>("three.example", true);
  user.operations.receive();
  server.deliver(mailMessage("late@two.example", "me@home.example", "Never listed"));

  const size_t before = commands().size();
  user.operations.remove();
  const Commands sent = commands();
  EXPECT_EQ(Commands(sent.begin() + long(before), sent.end()),
            loginThen({"TOP 2 0", "TOP 3 0", "RETR 2", "RETR 3", "DELE 2", "DELE 3", "QUIT"}));
  const auto left = server.messages();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(holdsSubject(left, "One"));
  EXPECT_TRUE(holdsSubject(left, "Never listed"));
}

TEST_F(FaultTest, WithoutUniqueIdsAShiftedMessageIsSkipped) {
  server.setFaultHook([](const std::string& line) {
    return line == "UIDL" ? Fault::replyWith("-ERR command not available") : Fault{};
  });
  user.addRule<EmailFrom>("three.example", true);
  user.operations.receive();

  // Another client deletes message 1: "Three" is now number 2.
  deleteByAnotherClient(server.port(), 1);

  user.operations.remove();
  EXPECT_EQ(commands().back(), "QUIT");
  EXPECT_EQ(server.messages().size(), 2u);
  EXPECT_EQ(user.operations.skippedByLastRemove, 1);
}

}  // namespace
