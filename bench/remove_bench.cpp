// Removing over a slow link with and without keeping copies: a local Dovecot behind a
// proxy that delays every byte by 50 ms each way (100 ms round trips), a mailbox of
// MESSAGES marked messages of about 10 KB each.
//
//   remove_bench [MESSAGES] [DELAY_MS]      (default: 500, 50)
//
// Reported: the remove in a new connection (login, UIDL, then DELE for each, QUIT)
// without copies, the same with copies (RETR for each in one pipelined batch, every
// copy written and synced, then the DELEs), what the copies added, and how that
// splits: what fetching the bytes costs on this link and server with the client's own
// work left out (a bare session with and without the RETR batch), and the rest, the
// client writing and syncing the copies.
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "benchmailbox.h"
#include "benchsupport.h"
#include "delayproxy.h"
#include "mailoperations.h"
#include "mailserver.h"
#include "messagetable.h"
#include "pop3client.h"
#include "settings.h"
#include "tables.h"

namespace {

// About 10 KB: a header and 130 lines of text.
std::string message(int i) {
  std::string text = "From: offers" + std::to_string(i) + "@spam.example\r\nTo: me@home.example\r\nSubject: Offer " +
                     std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) + "@spam.example>\r\n\r\n";
  for (int line = 0; line < 130; line++) {
    text += "Line " + std::to_string(line) + " of a message that looks like the advertising it is, padded out.\r\n";
  }
  return text;
}

double timedRemove(keldraDatabase& db, testsupport::DovecotServer& server, const std::vector<std::string>& mailbox,
                   int keepDays) {
  Settings settings = *readSettings(db);
  settings.removedDays = keepDays;
  writeSettings(db, settings);
  db.commit();
  server.setMessages(mailbox);
  MessageTable table;
  Pop3Client client;
  MailOperations operations(db, client, table);
  operations.receive();
  const double start = nowSeconds();
  operations.remove();
  const double seconds = nowSeconds() - start;
  if (!server.messages().empty()) std::fprintf(stderr, "not every message was removed\n");
  if (keepDays > 0 && operations.removedMail().list().size() != mailbox.size()) {
    std::fprintf(stderr, "copies missing\n");
  }
  operations.removedMail().purge(0);
  return seconds;
}

// The same session with the client's own work left out: DELE for every message and
// QUIT, after a RETR of every message in one pipelined batch or without it. The
// difference is what fetching costs on this link and server: the transfer, one round
// trip, and the server marking the messages as read.
double timedSession(testsupport::DovecotServer& server, uint16_t port, const std::vector<std::string>& mailbox,
                    bool fetch, qint64* bytes) {
  server.setMessages(mailbox);
  Pop3Client client;
  Pop3Settings account;
  account.host = QStringLiteral("127.0.0.1");
  account.port = port;
  account.username = QString::fromStdString(server.user());
  account.password = QString::fromStdString(server.password());
  client.setSettings(account);
  client.connectToServer();
  std::vector<int> numbers;
  for (size_t i = 1; i <= mailbox.size(); i++) numbers.push_back(int(i));
  *bytes = 0;
  const double start = nowSeconds();
  if (fetch) {
    client.fetchRawMessages(numbers, 25 << 20, [&](int, const Pop3RawMessage* message, const Pop3Error*) {
      if (message != nullptr) *bytes += message->bytes.size();
    });
  }
  client.deleteMessages(numbers);
  client.disconnectFromServer();
  return nowSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 500;
  const int delay = argc > 2 ? std::atoi(argv[2]) : 50;

  testsupport::DovecotServer server;
  DelayProxy proxy(server.port(), delay);
  std::vector<std::string> mailbox;
  for (int i = 1; i <= count; i++) mailbox.push_back(message(i));

  BenchMailbox bench("remove_bench", proxy.port(), server.user(), server.password());
  keldraDatabase& db = bench.db;
  insertRule<EmailFrom>(db, "spam.example", true);  // marks every message
  db.commit();

  std::printf("remove of %d marked messages of about %zu bytes through a proxy adding %d ms each way\n", count,
              mailbox[0].size(), delay);
  const double without = timedRemove(db, server, mailbox, 0);
  const double with = timedRemove(db, server, mailbox, 30);
  qint64 bytes = 0;
  const double deleting = timedSession(server, proxy.port(), mailbox, false, &bytes);
  const double fetchingAndDeleting = timedSession(server, proxy.port(), mailbox, true, &bytes);
  const double fetching = fetchingAndDeleting - deleting;
  std::printf("without copies:                        %8.3f s\n", without);
  std::printf("with copies:                           %8.3f s\n", with);
  std::printf("added by the copies:                   %8.3f s\n", with - without);
  std::printf("fetching the %lld bytes, client aside: %8.3f s (transfer, one round trip, the server's marking)\n",
              static_cast<long long>(bytes), fetching);
  std::printf("the client's own work for the copies:  %8.3f s (writing and syncing them)\n", with - without - fetching);
  return 0;
}
