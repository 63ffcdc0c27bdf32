// The saved inputs of the mail fuzz targets, replayed: crafted messages keep every
// promise of the parser, and crafted server conversations every promise of the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mailharness.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MailCorpus, SavedMessagesParseSoundly) {
  size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(MESSAGE_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(mailharness::messageProblem(contents(entry.path())), "");
    ++replayed;
  }
  EXPECT_GT(replayed, 10u);
}

TEST(MailCorpus, SavedServerConversationsEndSoundly) {
  size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(POP3_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string input = contents(entry.path());
    EXPECT_EQ(mailharness::pop3Problem(reinterpret_cast<const uint8_t*>(input.data()), input.size()), "");
    ++replayed;
  }
  EXPECT_GT(replayed, 10u);
}

}  // namespace
