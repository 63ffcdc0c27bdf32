// A randomized model of deleting: random sequences of receives (finished, stopped by
// the user, cut off by a dropped connection, with refused headers, with and without
// unique ids, with removal asked for or not), removes, reads, and changes another
// program makes to the mailbox in between, against a scripted server. After every
// operation, each message that disappeared from the server must have been listed by
// the last receive, carried a mark there, be condemned by the rules (as the test's own
// model of them says), and have a copy that is byte for byte what the server had. No
// other message may ever disappear.
//
// POSTSIFT_MODEL_RUNS and POSTSIFT_MODEL_SEED make longer or other runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mailboxuser.h"
#include "mailoperations.h"
#include "mailserver.h"
#include "messagetable.h"
#include "pop3client.h"
#include "samplemail.h"
#include "tables.h"
#include "testsupport.h"

namespace {

using Fault = testsupport::ScriptedPop3Server::Fault;

int modelRuns() {
  const char* runs = std::getenv("POSTSIFT_MODEL_RUNS");
  return runs != nullptr ? std::atoi(runs) : 25;
}

uint64_t modelSeed() {
  const char* seed = std::getenv("POSTSIFT_MODEL_SEED");
  return seed != nullptr ? std::strtoull(seed, nullptr, 10) : 20261213;
}

// The rules of every run, and the test's own reading of them.
const char* const condemnedSender = "bad.example";
const char* const condemnedSubject = "spam";
const char* const keptSender = "vip.example";
const char* const keptSubject = "keep";

struct ModelMessage {
  std::string token;  // "m<k>", unique, in the subject
  std::string from, subject, text;
};

bool condemnedByTheRules(const ModelMessage& message) {
  if (message.subject.find(keptSubject) != std::string::npos) return false;
  if (message.from.find(keptSender) != std::string::npos) return false;
  return message.subject.find(condemnedSubject) != std::string::npos ||
         message.from.find(condemnedSender) != std::string::npos;
}

// The token in a subject or a whole message, "" when none.
std::string tokenIn(const std::string& text) {
  const size_t at = text.find(" m");
  if (at == std::string::npos) return {};
  size_t end = at + 2;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) end++;
  return end > at + 2 ? text.substr(at + 1, end - at - 1) : std::string();
}

class Model {
 public:
  explicit Model(uint64_t seed) : random(seed) {
    for (int i = 0; i < 6; i++) server.deliver(newMessage());
    user.addRule<EmailFrom>(condemnedSender, true);
    user.addRule<EmailSubject>(condemnedSubject, true);
    user.addRule<EmailFrom>(keptSender, false);
    user.addRule<EmailSubject>(keptSubject, false);
  }

  // One random step; false (with a failure reported) when an invariant broke.
  bool step() {
    switch (below(10)) {
      case 0: server.deliver(newMessage()); return true;
      case 1: deleteByAnotherProgram(); return true;
      case 2:
      case 3:
      case 4:
      case 5: return checked("receive", [this] { receive(); });
      case 6:
      case 7: return checked("remove", [this] { user.operations.remove(); });
      default: return checked("read", [this] { read(); });
    }
  }

 private:
  int below(int n) { return int(random() % unsigned(n)); }

  std::string newMessage() {
    static const char* const senders[] = {"x@bad.example", "y@good.example", "boss@vip.example", "root",
                                          "z@mail.bad.example"};
    static const char* const subjects[] = {"spam offer", "hello", "keep this spam", "news", "cheap spam"};
    ModelMessage message;
    message.token = "m" + std::to_string(next++);
    message.from = senders[below(5)];
    message.subject = std::string(subjects[below(5)]) + " " + message.token;
    // Some messages without a Message-ID, so that finding them again needs their fields.
    const std::string id = below(3) == 0 ? "" : "Message-ID: <" + message.token + "@model.example>\r\n";
    message.text = testsupport::mailMessage(message.from, "me@home.example", message.subject,
                                            "Body of " + message.token + "\r\n.dot line\r\n", id);
    known[message.token] = message;
    return message.text;
  }

  std::set<std::string> onServer() {
    std::set<std::string> tokens;
    for (const std::string& text : server.messages()) tokens.insert(tokenIn(text.substr(text.find("Subject:"))));
    return tokens;
  }

  void deleteByAnotherProgram() {
    const size_t count = server.messages().size();
    if (count == 0) return;
    server.setFaultHook(nullptr);
    testsupport::deleteByAnotherClient(server.port(), below(int(count)) + 1);
  }

  // A receive that may be stopped, cut off or refused in random places.
  void receive() {
    const int count = int(server.messages().size());
    const int at = count > 0 ? below(count) + 1 : 1;
    const std::string top = "TOP " + std::to_string(at) + " 0";
    const bool withoutUids = below(4) == 0;
    const int fault = below(5);  // 0: stopped by the user, 1: dropped, 2: refused header, else none
    user.table.mailbox = fault == 0 ? &user.mailbox : nullptr;
    user.table.stopAfter = at;
    server.setFaultHook([=](const std::string& line) {
      if (withoutUids && line == "UIDL") return Fault::replyWith("-ERR not offered");
      if (line == top && fault == 1) return Fault::dropAtOnce();
      if (line == top && fault == 2) return Fault::replyWith("-ERR no such message");
      return Fault{};
    });
    MailOperations::ReceiveOptions options;
    options.forceRemove = below(3) == 0;
    try {
      user.operations.receive(options);
    } catch (const Pop3Error&) {
      // A receive that ended early: what it listed stands.
    }
    user.table.mailbox = nullptr;
    // Later sessions (removes, reads) may also find the server without unique ids.
    server.setFaultHook([=](const std::string& line) {
      return withoutUids && line == "UIDL" ? Fault::replyWith("-ERR not offered") : Fault{};
    });
  }

  void read() {
    if (user.table.rowCount() <= 1) return;
    try {
      user.operations.readMessage(1 + below(user.table.rowCount() - 1), below(2) == 0 ? 0 : 4);
    } catch (const Pop3Error&) {
    }
  }

  // Runs `operation` and checks what disappeared from the server meanwhile.
  template <class Operation>
  bool checked(const char* what, Operation operation) {
    const std::set<std::string> before = onServer();
    const size_t copiesBefore = user.removed.list().size();
    operation();
    const std::set<std::string> after = onServer();
    // The tokens the last receive listed with a mark.
    std::set<std::string> listedMarked;
    for (const MessageTable::Row& row : user.table.listedRows) {
      if (!row[4].isEmpty()) listedMarked.insert(tokenIn(row[3].toStdString()));
    }
    std::map<std::string, QByteArray> copies;
    for (const RemovedCopy& copy : user.removed.list()) {
      copies[tokenIn(copy.subject.toStdString())] = *user.removed.source(copy.id);
    }
    size_t gone = 0;
    for (const std::string& token : before) {
      if (after.count(token) != 0) continue;
      gone++;
      const ModelMessage& message = known.at(token);
      if (listedMarked.count(token) == 0 || !condemnedByTheRules(message)) {
        ADD_FAILURE() << what << " deleted " << token << " (" << message.from << ", " << message.subject
                      << "), which the last receive did not list as condemned";
        return false;
      }
      if (copies[token] != QByteArray::fromStdString(message.text)) {
        ADD_FAILURE() << what << " deleted " << token << " without a faithful copy";
        return false;
      }
    }
    if (user.removed.list().size() != copiesBefore + gone) {
      ADD_FAILURE() << what << " kept " << user.removed.list().size() - copiesBefore << " copies for "
                    << gone << " deleted messages";
      return false;
    }
    deletions += gone;
    return true;
  }

 public:
  size_t deletions = 0;

 private:
  std::mt19937_64 random;
  testsupport::ScriptedPop3Server server{{}};
  testsupport::MailboxUser user{server.port()};
  std::map<std::string, ModelMessage> known;
  int next = 1;
};

TEST(RemovalModelTest, OnlyListedCondemnedMessagesAreEverDeleted) {
  const uint64_t seed = modelSeed();
  size_t deletions = 0;
  for (int run = 0; run < modelRuns(); run++) {
    Model model(seed + uint64_t(run));
    for (int step = 0; step < 30; step++) {
      if (!model.step()) {
        ADD_FAILURE() << "seed " << seed + uint64_t(run) << ", step " << step;
        return;
      }
    }
    deletions += model.deletions;
  }
  // The runs did delete: the property was tested, not met by doing nothing.
  EXPECT_GT(deletions, size_t(modelRuns()));
  std::printf("%zu messages deleted over %d runs\n", deletions, modelRuns());
}

}  // namespace
