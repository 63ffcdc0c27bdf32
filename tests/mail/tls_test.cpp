// The mailbox over TLS against Dovecot with certificates made by a test authority:
// implicit TLS and STLS, the password never in clear text, certificates that do not
// verify trusted on the user's word and refused when they change, wrong host names,
// servers without STLS; pipelined receives giving what unpipelined ones give; and the
// connection test's distinct failures.
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mailoperations.h"
#include "mailserver.h"
#include "messagetable.h"
#include "pop3client.h"
#include "samplemail.h"
#include "tables.h"
#include "testsupport.h"

namespace {

using Commands = std::vector<std::string>;
using Fault = testsupport::ScriptedPop3Server::Fault;
using testsupport::mailMessage;

// Every account logs in as "filter" with the password "secret", which the proxy test searches the
// wire for; the connection test swaps in "wrong" to get a refused login. The host defaults to the
// loopback address, and the name check is tested by passing "localhost" instead.
Pop3Settings account(uint16_t port, Pop3Security security, const QString& host = QStringLiteral("127.0.0.1")) {
  Pop3Settings settings;
  settings.host = host;
  settings.port = port;
  settings.username = QStringLiteral("filter");
  settings.password = QStringLiteral("secret");
  settings.security = security;
  return settings;
}

// What logging in with `settings` ends in: "ok" or the failure.
std::string loginOutcome(const Pop3Settings& settings, Pop3Failure* kind = nullptr) {
  Pop3Client client;
  // A bounded read timeout makes a server that never answers end in a Pop3Error rather than block
  // the test.
  client.setReadTimeout(3000);
  client.setSettings(settings);
  try {
    testMailbox(client);
    return "ok";
  } catch (const Pop3Error& error) {
    // The failure kind is filled in only when the caller asks for it. The returned text is the
    // error's own message, so tests can search it for the words shown to the user.
    if (kind != nullptr) *kind = error.kind();
    return error.what();
  }
}

class TlsTest : public ::testing::Test {
 protected:
  // This runs once before the suite's tests. The certificates come first because each server is
  // built from one, and the default configuration is changed before any client connects, so every
  // client sees the test authority.
  static void SetUpTestSuite() {
    certificates = new testsupport::TestCertificates;
    // The program trusts the system's authorities; the tests add their own.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Only the "server" certificate is signed by the test authority. The two self-signed ones and
    // the expired one still fail verification and must go through the trust question.
    configuration.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(certificates->authority())));
    QSslConfiguration::setDefaultConfiguration(configuration);
    // The first server verifies cleanly, the next two are distinct self-signed servers used to
    // detect a changed certificate, and the last carries a certificate for another host name.
    trusted = new testsupport::DovecotServer(certificates->server("server"));
    selfSigned = new testsupport::DovecotServer(certificates->server("selfsigned"));
    otherSelfSigned = new testsupport::DovecotServer(certificates->server("selfsigned2"));
    otherHost = new testsupport::DovecotServer(certificates->server("otherhost"));
  }
  static void TearDownTestSuite() {
    // The servers are deleted before the certificates they were built from.
    for (testsupport::DovecotServer* server : {trusted, selfSigned, otherSelfSigned, otherHost}) delete server;
    delete certificates;
  }

  static testsupport::TestCertificates* certificates;
  static testsupport::DovecotServer* trusted;
  static testsupport::DovecotServer* selfSigned;
  static testsupport::DovecotServer* otherSelfSigned;
  static testsupport::DovecotServer* otherHost;
};

// The static members stay null until SetUpTestSuite fills them.
testsupport::TestCertificates* TlsTest::certificates = nullptr;
testsupport::DovecotServer* TlsTest::trusted = nullptr;
testsupport::DovecotServer* TlsTest::selfSigned = nullptr;
testsupport::DovecotServer* TlsTest::otherSelfSigned = nullptr;
testsupport::DovecotServer* TlsTest::otherHost = nullptr;

TEST_F(TlsTest, ImplicitTlsAndStlsLogIn) {
  trusted->setMessages({mailMessage("a@x.example", "me@home.example", "One")});
  // Implicit TLS uses the TLS port; STLS starts in clear text on the plain port and upgrades the
  // connection there.
  EXPECT_EQ(loginOutcome(account(trusted->tlsPort(), Pop3Security::implicitTls)), "ok");
  EXPECT_EQ(loginOutcome(account(trusted->port(), Pop3Security::startTls)), "ok");
  EXPECT_EQ(loginOutcome(account(trusted->port(), Pop3Security::startTls, QStringLiteral("localhost"))), "ok");
}

TEST_F(TlsTest, ThePasswordNeverCrossesTheWireBeforeTls) {
  // The proxy forwards to the trusted server's plain port and records the command lines it can
  // read. Any USER or PASS sent before STLS would therefore show up in its list.
  testsupport::RecordingProxy proxy(trusted->port());
  EXPECT_EQ(loginOutcome(account(proxy.port(), Pop3Security::startTls)), "ok");
  // Waiting until the proxy is idle makes the recorded command list complete before it is checked.
  ASSERT_TRUE(proxy.waitIdle());
  const Commands seen = proxy.commands();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "STLS");
  for (const std::string& line : seen) {
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(line.find("USER"), std::string::npos);
  }
}

TEST_F(TlsTest, AnUnverifiedCertificateIsTrustedOnceAndRefusedWhenItChanges) {
  Pop3Settings settings = account(selfSigned->tlsPort(), Pop3Security::implicitTls);
  Pop3Client client;
  client.setSettings(settings);
  QByteArray fingerprint;
  try {
    // The certificate is checked during the connect, so the refusal comes before any login
    // command.
    client.connectToServer();
    FAIL() << "a self-signed certificate was accepted";
  } catch (const Pop3CertificateError& certificate) {
    EXPECT_EQ(certificate.problem, QStringLiteral("self-signed"));
    EXPECT_FALSE(certificate.changed);
    EXPECT_EQ(certificate.fingerprint.size(), 64);
    EXPECT_EQ(certificate.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(certificate.port, selfSigned->tlsPort());
    // The question put to the user must show the fingerprint in its readable form, so it can be
    // compared by eye.
    EXPECT_NE(trustQuestion(certificate).indexOf(readableFingerprint(certificate.fingerprint)), -1);
    fingerprint = certificate.fingerprint;
  }
  // A refused certificate leaves the client disconnected, not half open.
  EXPECT_FALSE(client.isConnected());

  // Trusted: accepted from now on, over STLS too (the same certificate).
  settings.trustedFingerprint = fingerprint;
  // The stored fingerprint alone is enough for the same self-signed certificate to be accepted.
  EXPECT_EQ(loginOutcome(settings), "ok");

  // Another self-signed certificate where this one was trusted: refused, as changed.
  Pop3Settings changed = account(otherSelfSigned->tlsPort(), Pop3Security::implicitTls);
  // The old fingerprint is pinned against a different self-signed server. This must be reported as
  // changed, not as a new certificate to trust.
  changed.trustedFingerprint = fingerprint;
  Pop3Client second;
  second.setSettings(changed);
  try {
    second.connectToServer();
    FAIL() << "a changed certificate was accepted";
  } catch (const Pop3CertificateError& certificate) {
    EXPECT_TRUE(certificate.changed);
    EXPECT_NE(std::string(certificate.what()).find("CHANGED"), std::string::npos);
    EXPECT_NE(certificate.fingerprint, fingerprint);
    // The question shows both, so that the user can compare them with the provider's.
    EXPECT_NE(trustQuestion(certificate).indexOf(readableFingerprint(fingerprint)), -1);
    // Both the pinned and the new fingerprint must appear in the question.
    EXPECT_NE(trustQuestion(certificate).indexOf(readableFingerprint(certificate.fingerprint)), -1);
  }
}

// Trust pins who the server is, not for how long: a trusted certificate out of its
// validity is refused and asked about again, unless it was trusted that way.
TEST_F(TlsTest, ATrustedCertificateOutOfItsValidityIsAskedAboutAgain) {
  // This server is made for this test only, from the expired certificate.
  testsupport::DovecotServer expired(certificates->server("expired"));
  Pop3Settings settings = account(expired.tlsPort(), Pop3Security::implicitTls);
  QByteArray fingerprint;
  // The first attempt has no trust stored. The second pins the fingerprint seen in the first, yet
  // it is refused again, and only then does the message name the earlier trust.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Pop3Client client;
    client.setSettings(settings);
    try {
      client.connectToServer();
      FAIL() << "an expired certificate was accepted";
    } catch (const Pop3CertificateError& certificate) {
      EXPECT_EQ(certificate.problem, QStringLiteral("expired on 2020-01-02T00:00:00Z"));
      EXPECT_TRUE(certificate.expired);
      EXPECT_FALSE(certificate.changed);
      fingerprint = certificate.fingerprint;
      if (attempt == 1) {
        EXPECT_NE(std::string(certificate.what()).find("you trusted"), std::string::npos);
      }
    }
    settings.trustedFingerprint = fingerprint;  // as a trust from before it expired
  }
  // Only an explicit trust given while the certificate was already expired lets the login through.
  settings.trustedWhenExpired = true;
  EXPECT_EQ(loginOutcome(settings), "ok");
}

TEST_F(TlsTest, TheTrustIsStoredPerServerAndPort) {
  testsupport::TempDir dir;
  // The account uses STLS on the self-signed server's plain port, so the first receive stops at
  // the certificate question.
  keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
  ASSERT_TRUE(db.open(testsupport::uniqueName("tls").c_str(), dir.file("tls.kld").c_str()));
  Config config = firstRunConfig();
  config.server = "127.0.0.1";
  config.port = int16_t(selfSigned->port());
  config.username = "filter";
  config.password = "secret";
  config.security = "STARTTLS";
  insertConfig(db, config);
  db.commit();
  selfSigned->setMessages({mailMessage("a@x.example", "me@home.example", "Over STLS")});

  MessageTable table;
  Pop3Client client;
  MailOperations operations(db, client, table);
  try {
    operations.receive();
    FAIL() << "no certificate question";
  } catch (const Pop3CertificateError& certificate) {
    // The answer is stored in the database, which is how the second receive, with the same
    // objects, gets through.
    trustCertificate(db, certificate);
  }
  operations.receive();
  ASSERT_TRUE(table.listed);
  EXPECT_EQ(table.listedRows.at(0)[3], QStringLiteral("Over STLS"));
  // The trust is kept for the plain port only. The same server's TLS port, with the same
  // certificate, has nothing stored.
  EXPECT_FALSE(trustedCertificate(db, "127.0.0.1", selfSigned->port()).fingerprint.empty());
  EXPECT_TRUE(trustedCertificate(db, "127.0.0.1", selfSigned->tlsPort()).fingerprint.empty());
  db.commit();
  db.close();
}

TEST_F(TlsTest, AWrongHostNameIsCaught) {
  Pop3Failure kind = Pop3Failure::other;
  // A certificate issued for another host name fails with the certificate kind of failure, not as
  // a general TLS error.
  const std::string outcome = loginOutcome(account(otherHost->tlsPort(), Pop3Security::implicitTls), &kind);
  EXPECT_EQ(kind, Pop3Failure::certificate);
  EXPECT_NE(outcome.find("issued for another host name"), std::string::npos) << outcome;
}

TEST_F(TlsTest, AServerWithoutStlsIsRefusedBeforeTheLogin) {
  testsupport::ScriptedPop3Server plain({});
  plain.setFaultHook([](const std::string& line) {
    // The scripted server rejects STLS the way a server without it would.
    return line == "STLS" ? Fault::replyWith("-ERR unknown command") : Fault{};
  });
  Pop3Failure kind = Pop3Failure::other;
  loginOutcome(account(plain.port(), Pop3Security::startTls), &kind);
  EXPECT_EQ(kind, Pop3Failure::noStls);
  ASSERT_TRUE(plain.waitIdle());
  // Only STLS reached the server, so neither the user name nor the password was sent after the
  // refusal.
  EXPECT_EQ(plain.commands(), Commands{"STLS"});
}

// The same receive with and without PIPELINING: the same rows, and the same commands
// apart from the window of TOPs sent ahead.
TEST(PipeliningTest, PipelinedReceivesListWhatUnpipelinedOnesList) {
  std::vector<std::string> messages;
  // 150 messages are enough for a pipelined run to send TOPs ahead of the answers.
  for (int i = 1; i <= 150; i++) {
    messages.push_back(mailMessage("sender" + std::to_string(i) + "@x.example", "me@home.example",
                                   "Message " + std::to_string(i)));
  }
  struct Run {
    Commands commands;
    std::vector<MessageTable::Row> rows;
  };
  // Each run gets a fresh server and database. A CAPA reply without PIPELINING turns pipelining
  // off, and the command named by faultAt either gets an error reply or drops the connection.
  auto receive = [&](bool pipelining, const std::string& faultAt, bool drop) {
    testsupport::ScriptedPop3Server server(messages);
    server.setFaultHook([&](const std::string& line) {
      if (line == "CAPA" && !pipelining) return Fault::replyWith("+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.");
      if (line == faultAt) return drop ? Fault::dropAtOnce() : Fault::replyWith("-ERR no such message");
      return Fault{};
    });
    testsupport::TempDir dir;
    keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
    EXPECT_TRUE(db.open(testsupport::uniqueName("pipe").c_str(), dir.file("p.kld").c_str()));
    Config config = firstRunConfig();
    config.server = "127.0.0.1";
    config.port = int16_t(server.port());
    config.username = "filter";
    config.password = "secret";
    config.security = "None";
    insertConfig(db, config);
    // This remove rule matches 62 of the subjects (Message 1, 10 to 19 and 100 to 150), so the
    // compared rows include removed messages as well as kept ones.
    insertRule<EmailSubject>(db, "message 1", true);
    db.commit();
    MessageTable table;
    Pop3Client client;
    MailOperations operations(db, client, table);
    try {
      operations.receive();
      // A receive must fail only when the connection is dropped.
      EXPECT_FALSE(drop);
    } catch (const Pop3Error& error) {
      EXPECT_TRUE(drop) << error.what();  // a dropped connection ends the listing
    }
    EXPECT_TRUE(server.waitIdle());
    db.close();
    return Run{server.commands(), table.listedRows};
  };
  const Run plainRun = receive(false, "", false);
  const Run pipelined = receive(true, "", false);
  // With no fault, both runs must send identical command lists as well as produce identical rows.
  EXPECT_EQ(pipelined.commands, plainRun.commands);
  EXPECT_EQ(pipelined.rows, plainRun.rows);

  // An error for message 70 marks that one row ERROR, and the receive goes on in both modes.
  const Run plainError = receive(false, "TOP 70 0", false);
  const Run pipelinedError = receive(true, "TOP 70 0", false);
  EXPECT_EQ(pipelinedError.commands, plainError.commands);
  EXPECT_EQ(pipelinedError.rows, plainError.rows);
  int errorRows = 0;
  for (const auto& row : pipelinedError.rows) errorRows += row[1] == QStringLiteral("ERROR");
  EXPECT_EQ(errorRows, 1);

  // A drop ends the listing after the messages answered before it, pipelined or not.
  const Run plainDrop = receive(false, "TOP 70 0", true);
  // Only the rows are compared after a drop, since a pipelined run may have sent TOPs past 70
  // before the connection closed. The 69 rows are messages 1 to 69.
  const Run pipelinedDrop = receive(true, "TOP 70 0", true);
  EXPECT_EQ(pipelinedDrop.rows, plainDrop.rows);
  EXPECT_EQ(pipelinedDrop.rows.size(), 69u);
}

// The connection test tells every failure apart.
TEST(ConnectionTest, EachFailureIsReportedDistinctly) {
  // This server never sends its greeting, which gives the time-out case.
  testsupport::ScriptedPop3Server silent({});
  silent.setGreeting(Fault::staySilent());
  testsupport::ScriptedPop3Server refusing({});
  testsupport::ScriptedPop3Server noStls({});
  noStls.setFaultHook([](const std::string& line) {
    return line == "STLS" ? Fault::replyWith("-ERR unknown command") : Fault{};
  });
  // The server in the inner block is destroyed when the block ends, leaving its port closed.
  // Connecting to that port gives the refused-connection case.
  uint16_t closedPort = 0;
  {
    testsupport::ScriptedPop3Server gone({});
    closedPort = gone.port();
  }
  // The same server later accepts the right password, so a refused login here comes only from the
  // password.
  Pop3Settings wrongPassword = account(refusing.port(), Pop3Security::none);
  wrongPassword.password = QStringLiteral("wrong");

  struct Case {
    const char* name;
    Pop3Settings settings;
    Pop3Failure kind;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"host not found", account(110, Pop3Security::none, QStringLiteral("no-such-host.invalid")),
       Pop3Failure::hostNotFound, "host name is not known"},
      {"connection refused", account(closedPort, Pop3Security::none), Pop3Failure::connectionRefused,
       "connection was refused"},
      {"time-out", account(silent.port(), Pop3Security::none), Pop3Failure::timeout, "did not answer"},
      {"STLS missing", account(noStls.port(), Pop3Security::startTls), Pop3Failure::noStls, "does not offer STLS"},
      {"login refused", wrongPassword, Pop3Failure::loginRefused, "refused the login"},
  };
  for (const Case& c : cases) {
    Pop3Client client;
    // A short read timeout keeps the silent-server case quick.
    client.setReadTimeout(300);
    client.setSettings(c.settings);
    try {
      testMailbox(client);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Pop3Error& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << c.name << ": " << error.what();
    }
  }
  Pop3Client client;
  client.setSettings(account(refusing.port(), Pop3Security::none));
  // With the right password, testMailbox reports the number of waiting messages.
  EXPECT_EQ(testMailbox(client), QStringLiteral("Login succeeded: 0 messages waiting."));
  ASSERT_TRUE(refusing.waitIdle());
  // The connection test must never delete mail, so no command sent to the server may begin with
  // DELE.
  for (const std::string& command : refusing.commands()) EXPECT_EQ(command.rfind("DELE", 0), std::string::npos);
}

}  // namespace
