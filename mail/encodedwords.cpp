#include "encodedwords.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "charsets.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The header value with folding undone: line breaks go, the white space after stays.
std::string unfolded(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') text += c;
  }
  return text;
}

struct Word {
  std::string charset;  // the label as given (language part removed)
  std::string bytes;    // decoded, still in that charset
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> decodeB(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;  // padding ends the data
    const int value = base64Value(c);
    if (value < 0) continue;  // stray characters are skipped, as readers do
    bits = bits << 6 | uint32_t(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Where the encoded words of one header value may end: for each position, the next
// "?=" and the next white space at or after it. Built once per value, so that finding
// the words takes time linear in its length whatever it holds.
class WordScanner {
 public:
  explicit WordScanner(std::string_view text) : text_(text), nextClose_(text.size() + 1), nextSpace_(text.size() + 1) {
    nextClose_[text.size()] = nextSpace_[text.size()] = std::string_view::npos;
    for (size_t i = text.size(); i-- > 0;) {
      nextClose_[i] = text.compare(i, 2, "?=") == 0 ? i : nextClose_[i + 1];
      nextSpace_[i] = text[i] == ' ' || text[i] == '\t' ? i : nextSpace_[i + 1];
    }
  }

  // The encoded word at text[i] ("=?charset?enc?text?="), with its length; nothing
  // when what stands there is not one.
  std::optional<Word> wordAt(size_t i, size_t* length) const {
    constexpr size_t maxCharsetLength = 80;
    if (text_.compare(i, 2, "=?") != 0) return std::nullopt;
    const size_t charsetEnd = text_.substr(0, i + 2 + maxCharsetLength).find('?', i + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd == i + 2 || charsetEnd + 3 > text_.size()) {
      return std::nullopt;
    }
    const char encoding = text_[charsetEnd + 1];
    if (text_[charsetEnd + 2] != '?') return std::nullopt;
    const size_t dataStart = charsetEnd + 3;
    const size_t end = nextClose_[dataStart];
    if (end == std::string_view::npos || nextSpace_[i] < end) return std::nullopt;
    std::string_view charset = text_.substr(i + 2, charsetEnd - i - 2);
    const std::string_view data = text_.substr(dataStart, end - dataStart);
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language: "utf-8*en"
    std::optional<std::string> bytes;
    if (encoding == 'B' || encoding == 'b') {
      bytes = decodeB(data);
    } else if (encoding == 'Q' || encoding == 'q') {
      bytes = decodeQ(data);
    }
    if (!bytes) return std::nullopt;
    *length = end + 2 - i;
    return Word{std::string(charset), std::move(*bytes)};
  }

 private:
  std::string_view text_;
  std::vector<size_t> nextClose_;
  std::vector<size_t> nextSpace_;
};

bool sameCharset(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A run of adjacent words as text: the bytes of neighbours in one charset converted
// together.
std::string runText(const std::vector<Word>& run, std::string_view fallback) {
  std::string text;
  for (size_t i = 0; i < run.size();) {
    std::string bytes = run[i].bytes;
    size_t next = i + 1;
    while (next < run.size() && sameCharset(run[next].charset, run[i].charset)) bytes += run[next++].bytes;
    text += toUtf8(bytes, run[i].charset, fallback);
    i = next;
  }
  return text;
}

// Whether the character at text[i] is escaped by an odd number of backslashes.
bool escaped(std::string_view text, size_t i) {
  size_t backslashes = 0;
  while (i > backslashes && text[i - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

std::string quoted(const std::string& text, bool insideQuotes) {
  std::string out = insideQuotes ? "" : "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return insideQuotes ? out : out + "\"";
}

// Decodes `raw`; `structured`: runs of words go in as quoted strings.
std::string decode(std::string_view raw, std::string_view fallback, bool structured) {
  const std::string text = unfolded(raw);
  const WordScanner scanner(text);
  std::string out;
  std::string plain;      // raw text since the last word, not yet converted
  std::vector<Word> run;  // adjacent words not yet converted
  bool inQuotes = false;
  auto flushPlain = [&] {
    out += toUtf8(plain, {}, fallback);
    plain.clear();
  };
  auto flushRun = [&] {
    if (run.empty()) return;
    const std::string decoded = runText(run, fallback);
    out += structured ? quoted(decoded, inQuotes) : decoded;
    run.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    if (std::optional<Word> word = scanner.wordAt(i, &length)) {
      // Only white space can stand between this word and the run it joins: any other
      // character has ended the run already. That white space goes.
      if (run.empty()) {
        flushPlain();
      } else {
        plain.clear();
      }
      run.push_back(std::move(*word));
      i += length;
      continue;
    }
    const char c = text[i++];
    if (!run.empty() && !isSpace(c)) {
      flushRun();
      flushPlain();
    }
    if (structured && c == '"' && !escaped(text, i - 1)) inQuotes = !inQuotes;
    plain += c;
  }
  flushRun();
  flushPlain();
  return validUtf8(out);
}

}  // namespace

std::string decodeHeaderText(std::string_view raw, std::string_view fallback) { return decode(raw, fallback, false); }

std::string decodeStructuredHeader(std::string_view raw, std::string_view fallback) {
  return decode(raw, fallback, true);
}
