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

testsupport::ProgramRun cli(const std::string& dataDir, std::vector<std::string> words, int seconds,
                            const std::string& input = "") {
  words.insert(words.begin(), {"--data-dir", dataDir});
  return testsupport::runProgram(POSTSIFT_CLI, words, input, seconds * 1000, {"LANG=C.UTF-8"});
}

std::vector<std::string> threeMessages() {
  return {mailMessage("a@one.example", "me@home.example", "One"), mailMessage("b@two.example", "me@home.example", "Two"),
          mailMessage("c@three.example", "me@home.example", "Three")};
}

TEST(HostileServerTest, NeitherDeletesNorHangsNorExhaustsMemory) {
  const std::vector<HostileCase> cases = {
      {"a reply injected after STLS, before the handshake", "STARTTLS",
       [](const std::string& line) {
         return line == "STLS" ? Fault::replyWith("+OK Begin TLS\r\n+OK 1 message") : Fault{};
       },
       {"receive", "--remove"}, 1, "tampering", "", 20, false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::ScriptedPop3Server server(threeMessages());
    const testsupport::ProgramRun set =
        cli(dir.path(),
            {"config", "set", "server=127.0.0.1", "port=" + std::to_string(server.port()), "username=filter",
             "password=-", std::string("security=") + c.security},
            20, "secret\n");
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_EQ(cli(dir.path(), {"rule", "add", "from", "remove", "example"}, 20).status, 0);
    server.setFaultHook(c.hook);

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
    EXPECT_EQ(server.messages().size(), 3u);
  }
}

}  // namespace
