#include "addresslist.h"

#include <algorithm>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A white-space separated word of a mailbox: as written (quotes kept, for an address
// with a quoted local part) and as read (quotes and escapes removed, for a name).
struct Word {
  std::string written;
  std::string read;
};

// One mailbox being read, up to the "," or ";" that ends it.
struct Item {
  std::vector<Word> words;
  bool wordOpen = false;  // the next character continues the last word
  bool hasAngle = false;
  std::string angle;

  Word& word() {
    if (!wordOpen) words.emplace_back();
    wordOpen = true;
    return words.back();
  }

  bool empty() const { return words.empty() && !hasAngle; }

  static std::string joinedRead(const std::vector<Word>& words, size_t count) {
    std::string name;
    for (size_t i = 0; i < count; ++i) {
      if (!name.empty()) name += ' ';
      name += words[i].read;
    }
    return trimmed(name);
  }

  Mailbox mailbox(bool inGroup) const {
    if (hasAngle) {
      std::string_view address = angle;
      // A route ("@relay,@relay:addr") is not part of the address.
      if (!address.empty() && address.front() == '@' && address.find(':') != std::string_view::npos) {
        address.remove_prefix(address.rfind(':') + 1);
      }
      return {joinedRead(words, words.size()), trimmed(address), inGroup};
    }
    const bool quotedNameOnly = words.size() == 1 && words[0].written.front() == '"' &&
                                words[0].written.find('@') == std::string::npos;
    if (words.size() == 1 && !quotedNameOnly) return {{}, words[0].written, inGroup};
    if (words.size() > 1 && words.back().written.find('@') != std::string::npos) {
      return {joinedRead(words, words.size() - 1), words.back().written, inGroup};
    }
    return {joinedRead(words, words.size()), {}, inGroup};
  }
};

// The end of the quoted string or comment that starts at text[i]: the index past its
// closing character, or the end of the text. Comments nest; a counter, not recursion,
// follows them.
size_t skipQuoted(std::string_view text, size_t i, std::string* read) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (read) *read += text[i + 1];
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    } else if (read) {
      *read += text[i];
    }
  }
  return text.size();
}

size_t skipComment(std::string_view text, size_t i) {
  size_t depth = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::vector<Mailbox> parseAddressList(std::string_view text) {
  std::vector<Mailbox> mailboxes;
  Item item;
  bool inGroup = false;
  auto endItem = [&] {
    if (!item.empty()) mailboxes.push_back(item.mailbox(inGroup));
    item = Item();
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      Word& word = item.word();
      const size_t end = skipQuoted(text, i, &word.read);
      word.written.append(text.substr(i, end - i));
      i = end;
    } else if (c == '(') {
      i = skipComment(text, i);
      item.wordOpen = false;
    } else if (c == '<' && !item.hasAngle) {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '>') {
        end = text[end] == '"' ? skipQuoted(text, end, nullptr) : end + 1;
      }
      item.hasAngle = true;
      item.angle = text.substr(i + 1, std::min(end, text.size()) - i - 1);
      item.wordOpen = false;
      i = std::min(end + 1, text.size());
    } else if (c == ',') {
      endItem();
      ++i;
    } else if (c == ';') {
      endItem();
      inGroup = false;
      ++i;
    } else if (c == ':' && !inGroup && !item.hasAngle) {
      item = Item();  // the group's name is not a mailbox
      inGroup = true;
      ++i;
    } else if (isSpace(c)) {
      item.wordOpen = false;
      ++i;
    } else {
      Word& word = item.word();
      word.written += c;
      word.read += c;
      ++i;
    }
  }
  endItem();
  return mailboxes;
}
