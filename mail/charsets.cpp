#include "charsets.h"

#include <glib.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The WHATWG label table, reduced to the labels mail uses, each with the iconv
// charset that reads it (a superset where the standard names one: GBK mail is read as
// GB18030, of which it is a part).
struct Label {
  const char* label;
  const char* charset;
};
constexpr Label kLabels[] = {
    {"utf-8", "UTF-8"},           {"utf8", "UTF-8"},           {"unicode-1-1-utf-8", "UTF-8"},
    {"us-ascii", "WINDOWS-1252"}, {"ascii", "WINDOWS-1252"},   {"ansi_x3.4-1968", "WINDOWS-1252"},
    {"iso-8859-1", "WINDOWS-1252"}, {"iso8859-1", "WINDOWS-1252"}, {"iso_8859-1", "WINDOWS-1252"},
    {"iso88591", "WINDOWS-1252"}, {"latin1", "WINDOWS-1252"},  {"l1", "WINDOWS-1252"},
    {"cp819", "WINDOWS-1252"},    {"ibm819", "WINDOWS-1252"},  {"cp1252", "WINDOWS-1252"},
    {"x-cp1252", "WINDOWS-1252"}, {"windows-1252", "WINDOWS-1252"},
    {"iso-8859-9", "WINDOWS-1254"}, {"latin5", "WINDOWS-1254"}, {"windows-1254", "WINDOWS-1254"},
    {"iso-8859-11", "CP874"},     {"tis-620", "CP874"},        {"windows-874", "CP874"},
    {"dos-874", "CP874"},
    {"gb2312", "GB18030"},        {"gbk", "GB18030"},          {"x-gbk", "GB18030"},
    {"csgb2312", "GB18030"},      {"chinese", "GB18030"},      {"gb_2312", "GB18030"},
    {"gb_2312-80", "GB18030"},    {"iso-ir-58", "GB18030"},    {"euc-cn", "GB18030"},
    {"cp936", "GB18030"},         {"ms936", "GB18030"},        {"windows-936", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},       {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"},
    {"csbig5", "BIG5-HKSCS"},     {"x-x-big5", "BIG5-HKSCS"},
    {"euc-kr", "CP949"},          {"ks_c_5601-1987", "CP949"}, {"ks_c_5601-1989", "CP949"},
    {"ksc5601", "CP949"},         {"ksc_5601", "CP949"},       {"korean", "CP949"},
    {"iso-ir-149", "CP949"},      {"csksc56011987", "CP949"},  {"windows-949", "CP949"},
    {"cseuckr", "CP949"},
    {"shift_jis", "CP932"},       {"shift-jis", "CP932"},      {"sjis", "CP932"},
    {"ms_kanji", "CP932"},        {"windows-31j", "CP932"},    {"x-sjis", "CP932"},
    {"csshiftjis", "CP932"},      {"ms932", "CP932"},          {"cp932", "CP932"},
    {"euc-jp", "EUC-JP"},         {"x-euc-jp", "EUC-JP"},      {"iso-2022-jp", "ISO-2022-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-8859-8-i", "ISO-8859-8"}, {"csiso88598i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    {"koi8-r", "KOI8-R"},         {"koi8_r", "KOI8-R"},        {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},           {"cskoi8r", "KOI8-R"},       {"koi8-u", "KOI8-U"},
    {"koi8-ru", "KOI8-U"},
    {"utf-16", "UTF-16LE"},       {"utf-16le", "UTF-16LE"},    {"utf-16be", "UTF-16BE"},
    {"unicode", "UTF-16LE"},      {"ucs-2", "UTF-16LE"},
};

std::string lowerTrimmed(std::string_view label) {
  while (!label.empty() && (label.front() <= ' ' || label.front() == '"')) label.remove_prefix(1);
  while (!label.empty() && (label.back() <= ' ' || label.back() == '"')) label.remove_suffix(1);
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

bool iconvKnows(const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

// Converts `bytes` from `charset` to UTF-8 through iconv, resynchronising one byte
// past every sequence the charset rejects.
std::string convert(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid sequence, or an incomplete one at the end of the input.
      out += kReplacement;
      ++in;
      --inLeft;
    }
  }
  // Some decoders (windows-1258, windows-1255) hold the last character back in case a
  // combining mark follows; a call without input releases it.
  char* outPtr = buffer;
  size_t outLeft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  out.append(buffer, static_cast<size_t>(outPtr - buffer));
  iconv_close(cd);
  return validUtf8(out);
}

}  // namespace

std::string charsetForLabel(std::string_view label) {
  const std::string lower = lowerTrimmed(label);
  if (lower.empty()) return {};
  for (const Label& known : kLabels) {
    if (lower == known.label) return known.charset;
  }
  // Anything else iconv knows by name (windows-125x, iso-8859-x, cp8xx, ...).
  if (lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:") != std::string::npos) return {};
  return iconvKnows(lower) ? lower : std::string();
}

bool isUtf8(std::string_view bytes) { return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr); }

std::string validUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (isUtf8(bytes) && bytes.find('\0') == std::string_view::npos) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* valid_end = nullptr;
    if (g_utf8_validate(p, end - p, &valid_end)) {
      out.append(p, size_t(end - p));
      break;
    }
    out.append(p, size_t(valid_end - p));
    out += kReplacement;
    p = valid_end + 1;
  }
  return out;
}

namespace {

// Whether text that is not valid UTF-8 was still written as UTF-8, with a few bytes
// broken: it holds at least as many valid multibyte sequences as stray bytes. Text in
// a legacy charset (GB2312, Big5, windows-125x) forms valid sequences only by chance,
// far fewer than the bytes that are not.
bool mostlyUtf8(std::string_view bytes) {
  size_t sequences = 0;
  size_t stray = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == gunichar(-1) || c == gunichar(-2)) {
      ++stray;
      ++p;
    } else {
      if (c >= 0x80) ++sequences;
      p = g_utf8_next_char(p);
    }
  }
  return sequences > 0 && sequences >= stray;
}

}  // namespace

std::string toUtf8(std::string_view bytes, std::string_view label, std::string_view fallback) {
  if (bytes.empty()) return {};
  std::string charset = charsetForLabel(label);
  // Unlabelled or ASCII-labelled text in UTF-8 was written as UTF-8 (a stray byte in
  // it becomes U+FFFD); so was text whose label names no charset.
  const bool asciiLabel = label.empty() || (charset == "WINDOWS-1252" && lowerTrimmed(label).find("ascii") != std::string::npos);
  if ((asciiLabel || charset.empty()) && (isUtf8(bytes) || mostlyUtf8(bytes))) return validUtf8(bytes);
  if (charset.empty()) charset = charsetForLabel(fallback);
  if (charset.empty()) charset = "WINDOWS-1252";
  return charset == "UTF-8" ? validUtf8(bytes) : convert(bytes, charset);
}
