// postsift-cli against a scripted hostile server: a man in the middle injecting
// replies after STLS, replies without end, absurd counts, servers that drip a byte at a
// time, markup and terminal controls in server text. Each case runs the real program
// as a child process, bounded in time, and checks its exit, what it said, that the
// server deleted nothing, and its peak memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mailserver.h"
#include "samplemail.h"
#include "testsupport.h"

namespace {

using Fault = testsupport::ScriptedPop3Server::Fault;
using testsupport::mailMessage;

// The most memory postsift-cli may use in any hostile case: replies are bounded, so a
// receive needs a few times its largest bounded reply (a 25 MB message), whatever the
// server sends.
constexpr long peakLimitKib = 300 * 1024;

struct HostileCase {
  const char* name;
  const char* security;  // the account's security setting
  std::function<Fault(const std::string& command)> hook;
  std::vector<std::string> command;  // postsift-cli's words
  int exitStatus;
  std::string said;      // a part of standard error (empty: anything)
  std::string notSaid;   // never on standard output or error (empty: no check)
  int seconds;           // how long it may take at the most
  bool userSent;         // whether the server may see USER (the password's first step)
};

// The environment of the program under test. Under AddressSanitizer freed memory is
// held back for a while to catch its use; held back without end, it would count as
// the program's own.
std::vector<std::string> cliEnvironment() {
#ifdef __SANITIZE_ADDRESS__
  return {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:thread_local_quarantine_size_kb=64"};
#else
  return {"LANG=C.UTF-8"};
#endif
}

testsupport::ProgramRun cli(const std::string& dataDir, std::vector<std::string> words, int seconds,
                            const std::string& input = "") {
  words.insert(words.begin(), {"--data-dir", dataDir});
  return testsupport::runProgram(POSTSIFT_CLI, words, input, seconds * 1000, cliEnvironment());
}

// Message 2 carries markup, terminal controls and bidirectional overrides in its
// header: a subject that would show "invoiceexe.pdf" and retitle the terminal.
std::vector<std::string> threeMessages() {
  return {mailMessage("a@one.example", "me@home.example", "One"),
          mailMessage("b@two.example", "me@home.example",
                      "=?UTF-8?B?aW52b2ljZeKArmZkcC5leGXCmzJK?= \x1b]0;owned\x07 <b>bold</b>"),
          mailMessage("c@three.example", "me@home.example", "Three")};
}

const uint64_t mebibyte = 1 << 20;

// A fault for `command` only.
std::function<Fault(const std::string&)> on(const std::string& command, Fault fault) {
  return [command, fault](const std::string& line) { return line == command ? fault : Fault{}; };
}

TEST(HostileServerTest, NeitherDeletesNorHangsNorExhaustsMemory) {
  const std::vector<HostileCase> cases = {
      {"a reply injected after STLS, before the handshake", "STARTTLS",
       on("STLS", Fault::replyWith("+OK Begin TLS\r\n+OK 1 message")), {"receive", "--remove"}, 1, "tampering", "",
       20, false},
      {"a capability list without end", "None",
       on("CAPA", Fault::floodWith("+OK\r\n", "X-PADDING-" + std::string(1000, 'C') + "\r\n", 3 * 1024 * mebibyte, ".\r\n")),
       {"receive"}, 1, "without end", "", 60, true},
      {"a header of 100 MiB: that message an ERROR row, the others listed", "None",
       on("TOP 2 0", Fault::floodWith("+OK\r\nSubject: big\r\n", "X-Pad: 0123456789abcdef0123456789abcdef\r\n",
                                      100 * mebibyte, ".\r\n")),
       {"receive"}, 0, "", "", 60, true},
      {"a header line of 100 MiB", "None",
       on("TOP 2 0", Fault::floodWith("+OK\r\nSubject: ", "y", 100 * mebibyte, "\r\n.\r\n")), {"receive"}, 0, "", "", 60,
       true},
      {"a unique-id list without end", "None",
       on("UIDL", Fault::floodWith("+OK\r\n", "1 " + std::string(1000, 'u') + "\r\n", 3 * 1024 * mebibyte, ".\r\n")),
       {"receive", "--remove"}, 1, "without end", "", 60, true},
      {"ten million messages announced", "None", on("STAT", Fault::replyWith("+OK 10000000 0")),
       {"receive", "--remove"}, 1, "announced 10000000 messages but lists only 3", "", 20, true},
      {"a count past every integer", "None", on("STAT", Fault::replyWith("+OK 99999999999999 0")),
       {"receive", "--remove"}, 1, "but lists only 3", "", 20, true},
      {"a count that is no number", "None", on("STAT", Fault::replyWith("+OK lots 0")), {"receive"}, 1,
       "not a number", "", 20, true},
      {"a greeting dripped a byte a second", "None", nullptr, {"--timeout", "2", "receive"}, 1, "did not answer", "", 10,
       false},
      {"a header dripped a byte every 300 ms", "None",
       on("TOP 1 0", Fault::dripBytes("+OK\r\nSubject: slow\r\nX-Drip: " + std::string(200, 'd') + "\r\n.\r\n", 300)),
       {"--timeout", "2", "receive", "--remove"}, 1, "too slowly", "", 10, true},
      {"every reply just inside its deadline, for longer than a session may last", "None",
       [](const std::string& line) { return line.rfind("TOP", 0) == 0 ? Fault::delayBy(900) : Fault{}; },
       {"--timeout", "1", "receive"}, 1, "took longer than 20 s", "", 40, true},
      {"markup and terminal controls in the server's refusal", "None",
       on("PASS secret", Fault::replyWith("-ERR \x1b]0;owned\x07 <b>bold</b> \xc2\x9b" "2J")), {"receive"}, 1,
       "refused the login: ?]0;owned? <b>bold</b> ?2J", "\x1b", 20, true},
      {"controls and bidirectional overrides in a subject", "None", nullptr, {"receive", "--json"}, 0, "", "\u202e", 20,
       true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::ScriptedPop3Server server(threeMessages());
    // A message of 30 for the session that must outlast its bound.
    if (std::string(c.name).rfind("every reply", 0) == 0) {
      for (int i = 4; i <= 30; i++) server.deliver(mailMessage("x@four.example", "me@home.example", "More"));
    }
    const testsupport::ProgramRun set =
        cli(dir.path(),
            {"config", "set", "server=127.0.0.1", "port=" + std::to_string(server.port()), "username=filter",
             "password=-", std::string("security=") + c.security},
            20, "secret\n");
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_EQ(cli(dir.path(), {"rule", "add", "from", "remove", "example"}, 20).status, 0);
    server.setFaultHook(c.hook);
    if (std::string(c.name).rfind("a greeting dripped", 0) == 0) server.setGreeting(Fault::dripBytes("+OK ready\r\n", 1000));

    const testsupport::ProgramRun run = cli(dir.path(), c.command, c.seconds);
    EXPECT_FALSE(run.timedOut) << "still running after " << c.seconds << " s";
    EXPECT_EQ(run.status, c.exitStatus) << run.err;
    if (!c.said.empty()) {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    if (!c.notSaid.empty()) {
      EXPECT_EQ(run.out.find(c.notSaid), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(c.notSaid), std::string::npos) << run.err;
    }
    EXPECT_LT(run.peakKib, peakLimitKib);
    std::printf("%s: exit %d after %.1f s, peak %ld KiB\n", c.name, run.status, run.seconds, run.peakKib);

    EXPECT_TRUE(server.waitIdle(10000));
    const std::vector<std::string> commands = server.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& command) { return command.rfind("DELE", 0) == 0; }),
              0);
    if (!c.userSent) {
      EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER filter"), 0);
    }
    EXPECT_GE(server.messages().size(), 3u);
    for (const std::string* output : {&run.out, &run.err}) {
      for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
        EXPECT_EQ(output->find(control), std::string::npos) << "a control character reached the terminal";
      }
    }
  }
}

}  // namespace
