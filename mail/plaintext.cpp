#include "plaintext.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string asciiLowered(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
  return lower;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isHtmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isHtmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out += kReplacement;
  } else if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | c >> 6);
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | c >> 12);
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | c >> 18);
    out += char(0x80 | (c >> 12 & 0x3F));
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// ---------------------------------------------------------------------------------------
// Character references

struct NamedEntity {
  const char* name;
  uint32_t code;
};

// The named references mail uses: the Latin-1 set and the common typographic ones.
// Bidirectional marks (&lrm; &rlm;) are deliberately absent and stay as written.
constexpr NamedEntity kEntities[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"iexcl", 0xA1},    {"cent", 0xA2},     {"pound", 0xA3},    {"curren", 0xA4},
    {"yen", 0xA5},      {"brvbar", 0xA6},   {"sect", 0xA7},     {"uml", 0xA8},      {"copy", 0xA9},
    {"ordf", 0xAA},     {"laquo", 0xAB},    {"not", 0xAC},      {"shy", 0xAD},      {"reg", 0xAE},
    {"macr", 0xAF},     {"deg", 0xB0},      {"plusmn", 0xB1},   {"sup2", 0xB2},     {"sup3", 0xB3},
    {"acute", 0xB4},    {"micro", 0xB5},    {"para", 0xB6},     {"middot", 0xB7},   {"cedil", 0xB8},
    {"sup1", 0xB9},     {"ordm", 0xBA},     {"raquo", 0xBB},    {"frac14", 0xBC},   {"frac12", 0xBD},
    {"frac34", 0xBE},   {"iquest", 0xBF},   {"Agrave", 0xC0},   {"Aacute", 0xC1},   {"Acirc", 0xC2},
    {"Atilde", 0xC3},   {"Auml", 0xC4},     {"Aring", 0xC5},    {"AElig", 0xC6},    {"Ccedil", 0xC7},
    {"Egrave", 0xC8},   {"Eacute", 0xC9},   {"Ecirc", 0xCA},    {"Euml", 0xCB},     {"Igrave", 0xCC},
    {"Iacute", 0xCD},   {"Icirc", 0xCE},    {"Iuml", 0xCF},     {"ETH", 0xD0},      {"Ntilde", 0xD1},
    {"Ograve", 0xD2},   {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Otilde", 0xD5},   {"Ouml", 0xD6},
    {"times", 0xD7},    {"Oslash", 0xD8},   {"Ugrave", 0xD9},   {"Uacute", 0xDA},   {"Ucirc", 0xDB},
    {"Uuml", 0xDC},     {"Yacute", 0xDD},   {"THORN", 0xDE},    {"szlig", 0xDF},    {"agrave", 0xE0},
    {"aacute", 0xE1},   {"acirc", 0xE2},    {"atilde", 0xE3},   {"auml", 0xE4},     {"aring", 0xE5},
    {"aelig", 0xE6},    {"ccedil", 0xE7},   {"egrave", 0xE8},   {"eacute", 0xE9},   {"ecirc", 0xEA},
    {"euml", 0xEB},     {"igrave", 0xEC},   {"iacute", 0xED},   {"icirc", 0xEE},    {"iuml", 0xEF},
    {"eth", 0xF0},      {"ntilde", 0xF1},   {"ograve", 0xF2},   {"oacute", 0xF3},   {"ocirc", 0xF4},
    {"otilde", 0xF5},   {"ouml", 0xF6},     {"divide", 0xF7},   {"oslash", 0xF8},   {"ugrave", 0xF9},
    {"uacute", 0xFA},   {"ucirc", 0xFB},    {"uuml", 0xFC},     {"yacute", 0xFD},   {"thorn", 0xFE},
    {"yuml", 0xFF},     {"OElig", 0x152},   {"oelig", 0x153},   {"Scaron", 0x160},  {"scaron", 0x161},
    {"Yuml", 0x178},    {"fnof", 0x192},    {"circ", 0x2C6},    {"tilde", 0x2DC},   {"ensp", 0x2002},
    {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},   {"zwj", 0x200D},    {"ndash", 0x2013},
    {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033},  {"lsaquo", 0x2039},
    {"rsaquo", 0x203A}, {"euro", 0x20AC},   {"trade", 0x2122},  {"larr", 0x2190},   {"uarr", 0x2191},
    {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194},   {"hearts", 0x2665}, {"check", 0x2713},
};

// Numeric references to 0x80..0x9F mean windows-1252 characters, as browsers read them.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// The character a reference at html[i] ("&...") stands for, with its length; nothing
// when what stands there is not a reference, and the "&" is text.
std::optional<uint32_t> referenceAt(std::string_view html, size_t i, size_t* length) {
  size_t k = i + 1;
  if (k < html.size() && html[k] == '#') {
    const bool hex = k + 1 < html.size() && (html[k + 1] == 'x' || html[k + 1] == 'X');
    k += hex ? 2 : 1;
    const size_t digitsStart = k;
    uint32_t value = 0;
    for (; k < html.size(); ++k) {
      const char c = asciiLower(html[k]);
      const int digit = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + uint32_t(digit), 0x110000);
    }
    if (k == digitsStart) return std::nullopt;
    if (k < html.size() && html[k] == ';') ++k;
    *length = k - i;
    if (value >= 0x80 && value <= 0x9F) return kWindows1252High[value - 0x80];
    return value;
  }
  while (k < html.size() && k - i <= 32 && isAsciiAlnum(html[k])) ++k;
  const std::string_view name = html.substr(i + 1, k - i - 1);
  for (const NamedEntity& entity : kEntities) {
    if (name == entity.name) {
      if (k < html.size() && html[k] == ';') ++k;
      *length = k - i;
      return entity.code;
    }
  }
  return std::nullopt;
}

// `text` with its character references decoded (attribute values).
std::string decodedReferences(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    if (text[i] == '&') {
      if (const std::optional<uint32_t> c = referenceAt(text, i, &length)) {
        appendUtf8(out, *c);
        i += length;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Tags

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::string href;  // the attributes read here, decoded
  std::string alt;
};

// Reads the tag whose name starts at html[i] (just after "<" or "</"); sets `end` past
// its ">". Nothing when the tag is not closed: then it runs to the end of the text.
std::optional<Tag> tagAt(std::string_view html, size_t i, bool closing, size_t* end) {
  Tag tag;
  tag.closing = closing;
  while (i < html.size() && (isAsciiAlnum(html[i]) || html[i] == '-' || html[i] == ':')) {
    tag.name += asciiLower(html[i++]);
  }
  while (i < html.size()) {
    const char c = html[i];
    if (c == '>') {
      *end = i + 1;
      return tag;
    }
    if (isHtmlSpace(c) || c == '/') {
      ++i;
      continue;
    }
    // An attribute: name, then optionally "=" and a value, quoted or not.
    const size_t nameStart = i;
    while (i < html.size() && !isHtmlSpace(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    const std::string name = asciiLowered(html.substr(nameStart, i - nameStart));
    while (i < html.size() && isHtmlSpace(html[i])) ++i;
    if (i >= html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && isHtmlSpace(html[i])) ++i;
    if (i >= html.size()) break;
    std::string_view value;
    if (html[i] == '"' || html[i] == '\'') {
      const size_t close = html.find(html[i], i + 1);
      if (close == std::string_view::npos) break;
      value = html.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      const size_t valueStart = i;
      while (i < html.size() && !isHtmlSpace(html[i]) && html[i] != '>') ++i;
      value = html.substr(valueStart, i - valueStart);
    }
    if (name == "href") tag.href = decodedReferences(trimmed(value));
    if (name == "alt") tag.alt = decodedReferences(value);
  }
  return std::nullopt;
}

// Elements whose content is not text to read.
bool isHiddenElement(const std::string& name) {
  return name == "script" || name == "style" || name == "title" || name == "template";
}

// The line breaks an element stands between: 2 for a blank line, 1 for a line break.
int breaksAround(const std::string& name) {
  static const char* const paragraphs[] = {"p",  "h1", "h2", "h3", "h4",         "h5",      "h6",
                                           "ul", "ol", "dl", "table", "blockquote", "pre", "hr",
                                           "address", "figure", "fieldset", "form"};
  static const char* const lines[] = {"div",    "li",     "tr",  "dt",   "dd",    "section", "article",
                                      "header", "footer", "nav", "main", "aside", "center",  "caption",
                                      "body",   "option", "legend"};
  for (const char* paragraph : paragraphs) {
    if (name == paragraph) return 2;
  }
  for (const char* line : lines) {
    if (name == line) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Writing the text

class TextWriter {
 public:
  // A character of text: outside <pre>, white space collapses to one space, and none
  // stands at the start or end of a line.
  void put(char c, bool preformatted) {
    if (preformatted && (c == '\n' || c == '\r')) {
      if (c == '\n') newline();
      return;
    }
    if (!preformatted && isHtmlSpace(c)) {
      pendingSpace_ = true;
      return;
    }
    settle();
    text_ += c;
  }

  // Text that is shown as it stands (decoded references, link targets, alt text).
  void putLiteral(std::string_view literal) {
    if (literal.empty()) return;
    settle();
    text_ += literal;
  }

  void space() { pendingSpace_ = true; }

  // At least `count` line ends before the next text: 1 ends the line, 2 leaves a blank
  // line.
  void breakLines(int count) {
    pendingBreaks_ = std::max(pendingBreaks_, count);
    pendingSpace_ = false;
  }

  // A <br>: a line end even right after another.
  void newline() {
    settle();
    text_ += '\n';
    pendingSpace_ = false;
  }

  size_t size() const { return text_.size(); }
  std::string_view since(size_t position) const { return std::string_view(text_).substr(position); }

  // The lines, each without trailing white space, at most one blank line in a row and
  // none first or last.
  std::string finished() const {
    std::string out;
    size_t start = 0;
    bool blankPending = false;
    while (start <= text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      std::string_view line = std::string_view(text_).substr(start, end - start);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      if (line.empty()) {
        blankPending = !out.empty();
      } else {
        if (!out.empty()) out += blankPending ? "\n\n" : "\n";
        out += line;
        blankPending = false;
      }
      start = end + 1;
    }
    return out;
  }

 private:
  // Writes the line ends or the space that wait for the next text.
  void settle() {
    if (pendingBreaks_ > 0) {
      if (!text_.empty()) {
        int present = 0;
        for (size_t k = text_.size(); k > 0 && present < 2 && text_[k - 1] == '\n'; --k) ++present;
        for (int n = present; n < pendingBreaks_; ++n) text_ += '\n';
      }
      pendingBreaks_ = 0;
      pendingSpace_ = false;
    } else if (pendingSpace_ && !text_.empty() && text_.back() != '\n') {
      text_ += ' ';
    }
    pendingSpace_ = false;
  }

  std::string text_;
  int pendingBreaks_ = 0;
  bool pendingSpace_ = false;
};

// A link's target worth showing after its text: not an anchor in the page, not
// script, and not what the text already says.
bool showsTarget(const std::string& href, std::string_view text) {
  if (href.empty() || href[0] == '#') return false;
  const std::string lower = asciiLowered(href);
  if (lower.rfind("javascript:", 0) == 0) return false;
  text = trimmed(text);
  return text != href && "mailto:" + std::string(text) != href;
}

}  // namespace

std::string htmlToText(std::string_view html) {
  const std::string lower = asciiLowered(html);
  TextWriter writer;
  int preDepth = 0;
  std::string openHref;     // the target of the link whose text is being written
  size_t linkTextStart = 0;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '&') {
      size_t length = 0;
      if (const std::optional<uint32_t> code = referenceAt(html, i, &length)) {
        std::string decoded;
        appendUtf8(decoded, *code == 0xA0 ? ' ' : *code);  // a no-break space is a space that stays
        writer.putLiteral(decoded);
        i += length;
        continue;
      }
      writer.put(c, preDepth > 0);
      ++i;
      continue;
    }
    if (c != '<' || i + 1 >= html.size()) {
      writer.put(c, preDepth > 0);
      ++i;
      continue;
    }
    const char next = html[i + 1];
    if (lower.compare(i, 4, "<!--") == 0) {
      const size_t close = lower.find("-->", i + 4);
      if (close == std::string::npos) break;
      i = close + 3;
      continue;
    }
    if (next == '!' || next == '?') {  // a doctype, CDATA or processing instruction
      const size_t close = lower.find('>', i);
      if (close == std::string::npos) break;
      i = close + 1;
      continue;
    }
    const bool closing = next == '/';
    const size_t nameStart = i + (closing ? 2 : 1);
    if (nameStart >= html.size() || !isAsciiAlpha(html[nameStart])) {  // a "<" that starts no tag is text
      writer.put(c, preDepth > 0);
      ++i;
      continue;
    }
    size_t end = 0;
    const std::optional<Tag> tag = tagAt(html, nameStart, closing, &end);
    if (!tag) break;
    i = end;
    if (!closing && isHiddenElement(tag->name)) {
      const size_t close = lower.find("</" + tag->name, i);
      if (close == std::string::npos) break;
      i = close;
      continue;
    }
    if (tag->name == "br") {
      writer.newline();
    } else if (tag->name == "td" || tag->name == "th") {
      writer.space();
    } else if (tag->name == "img" && !closing) {
      writer.putLiteral(tag->alt);
    } else if (tag->name == "a") {
      if (closing && showsTarget(openHref, writer.since(linkTextStart))) {
        writer.putLiteral(" <" + openHref + ">");
      }
      openHref = closing ? std::string() : tag->href;
      linkTextStart = writer.size();
    } else if (const int breaks = breaksAround(tag->name)) {
      if (tag->name == "pre") preDepth = std::max(0, preDepth + (closing ? -1 : 1));
      writer.breakLines(breaks);
    }
  }
  return writer.finished();
}

std::vector<std::string> unflowed(const std::vector<std::string>& lines, bool deleteSpace) {
  std::vector<std::string> paragraphs;
  bool open = false;  // the last paragraph takes the next line of its depth
  size_t openDepth = 0;
  for (const std::string& line : lines) {
    const size_t depth = std::min(line.find_first_not_of('>'), line.size());
    std::string content = line.substr(depth);
    if (!content.empty() && content[0] == ' ') content.erase(0, 1);  // space stuffing
    const bool flowed = !content.empty() && content.back() == ' ' && content != "-- ";
    if (flowed && deleteSpace) content.pop_back();
    if (open && depth == openDepth) {
      paragraphs.back() += content;
    } else {
      paragraphs.push_back(depth > 0 ? std::string(depth, '>') + " " + content : content);
    }
    open = flowed;
    openDepth = depth;
  }
  return paragraphs;
}
