// Mail message parsing with GMime.
//
// GMime does the MIME work: the header block, address lists, RFC 2231 parameters, the
// multipart tree and transfer decoding. Header text is decoded here, from the raw
// header values: RFC 2047 encoded words by encodedwords.h (GMime 3.2.13 loses words
// after a padded base64 word), raw 8-bit bytes and text bodies in the charsets
// charsets.h reads. What is also done here: choosing which parts count (of the
// alternatives, the plain text), HTML and format=flowed bodies turned into plain lines,
// and making sure every string handed out is valid UTF-8 with no control characters in
// header fields.
#include "mailmessage.h"

#include <gmime/gmime.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POSTSIFT_LEAK_CHECKED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(POSTSIFT_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <memory>
#include <mutex>

#include "addresslist.h"
#include "charsets.h"
#include "encodedwords.h"
#include "plaintext.h"

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// While it lives, what the thread allocates is not reported as leaked, when the build
// checks for leaks.
struct LeakCheckPause {
#if defined(__SANITIZE_ADDRESS__) || defined(POSTSIFT_LEAK_CHECKED)
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
#endif
};

// GMime must be initialised before any other call. The parser options live for the
// whole process. GMime reads only the MIME structure and parameters: header text
// reaches it already decoded to UTF-8, so its own encoded-word decoding runs in strict
// mode (its lenient mode takes time quadratic in the number of unclosed words), and
// its fallback charsets only matter for RFC 2231 values. Attached messages are read
// as opaque parts: their content is never shown, and GMime would otherwise parse their
// headers, whose address parser recurses once per group (a header of many "a:" ends
// the process).
GMimeParserOptions* parserOptions() {
  static std::once_flag once;
  static GMimeParserOptions* options = nullptr;
  std::call_once(once, [] {
    {
      // The registrations replaced below are dropped by GMime without being freed: a
      // few bytes, once, which LeakSanitizer would report at exit.
      [[maybe_unused]] LeakCheckPause pause;
      g_mime_init();
    }
    for (const char* subtype : {"rfc822", "news", "global"}) {
      g_mime_object_register_type("message", subtype, GMIME_TYPE_PART);
    }
    options = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    static const char* fallback[] = {"UTF-8", "WINDOWS-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
  });
  return options;
}

// The length of the UTF-8 sequence at `text`[i] that must not reach the screen as it
// stands, 0 when there is none there: C1 controls (U+0080..U+009F, which terminals take
// for commands) and the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), with which a name such as
// "invoice<U+202E>fdp.exe" shows as "invoiceexe.pdf".
size_t hiddenControlAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
  if (byte(i) == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return 2;
  if (byte(i) == 0xD8 && byte(i + 1) == 0x9C) return 2;
  if (byte(i) == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned char last = byte(i + 2);
    if (last == 0x8E || last == 0x8F || (last >= 0xAA && last <= 0xAE)) return 3;
  }
  if (byte(i) == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9) return 3;
  return 0;
}

// Header text as one line of valid UTF-8 that shows what it says: control characters,
// which unfolding leaves (tabs) or encoded words may carry (line breaks), become
// spaces; C1 controls and bidirectional controls are dropped; white space at either
// end goes.
std::string headerText(std::string_view value) {
  const std::string text = validUtf8(value);
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t hidden = hiddenControlAt(text, i)) {
      i += hidden;
      continue;
    }
    const auto u = static_cast<unsigned char>(text[i++]);
    shown += u < 0x20 || u == 0x7F ? ' ' : char(u);
  }
  const size_t first = shown.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return shown.substr(first, shown.find_last_not_of(' ') - first + 1);
}

// The raw values of the headers of `object` called `name`, in order.
std::vector<std::string> rawHeaders(GMimeObject* object, const char* name) {
  std::vector<std::string> values;
  GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* value = g_mime_header_get_raw_value(header);
    if (value && !g_ascii_strcasecmp(g_mime_header_get_name(header), name)) values.emplace_back(value);
  }
  return values;
}

std::string firstRawHeader(GMimeObject* object, const char* name) {
  std::vector<std::string> values = rawHeaders(object, name);
  return values.empty() ? std::string() : std::move(values.front());
}

// Splits on LF, dropping a CR before it; a final line end does not start another line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = next;
  }
  return lines;
}

// The part's content with its transfer encoding undone.
std::string decodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GObjectPtr<GMimeStream> sink(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  if (!bytes || bytes->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The charset the message declares: that of its top part, else that of its first text
// part that names one; "" when none does.
std::string declaredCharset(GMimeObject* object, int depth) {
  if (!object || depth > 100) return {};
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
  if (charset && *charset) return charset;
  if (!GMIME_IS_MULTIPART(object)) return {};
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    std::string found = declaredCharset(g_mime_multipart_get_part(multipart, i), depth + 1);
    if (!found.empty()) return found;
  }
  return {};
}

// The charset an HTML document names in a <meta> element near its start, "" when none.
std::string metaCharset(std::string_view html) {
  std::string head(html.substr(0, 2048));
  for (char& c : head) c = g_ascii_tolower(c);
  size_t at = head.find("charset=");
  if (at == std::string::npos || head.find("<meta") > at) return {};
  at += std::strlen("charset=");
  while (at < head.size() && (head[at] == '"' || head[at] == '\'' || head[at] == ' ')) ++at;
  const size_t end = head.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_:.", at);
  return head.substr(at, (end == std::string::npos ? head.size() : end) - at);
}

// The lines a text part shows: its body in UTF-8, HTML reduced to its text, a
// format=flowed body unwrapped.
std::vector<std::string> textLines(GMimeObject* object, const std::string& fallback) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const std::string bytes = decodedContent(GMIME_PART(object));
  const char* label = g_mime_content_type_get_parameter(type, "charset");
  const bool html = g_mime_content_type_is_type(type, "text", "html");
  std::string charset = label ? label : "";
  if (html && charset.empty()) charset = metaCharset(bytes);
  const std::string text = toUtf8(bytes, charset, fallback);
  if (html) return splitLines(htmlToText(text));
  const char* format = g_mime_content_type_get_parameter(type, "format");
  if (!format || g_ascii_strcasecmp(format, "flowed")) return splitLines(text);
  const char* delsp = g_mime_content_type_get_parameter(type, "delsp");
  return unflowed(splitLines(text), delsp && !g_ascii_strcasecmp(delsp, "yes"));
}

// The part's file name, from its disposition or else from its content type; "" when
// it has none. The raw header is decoded here before GMime reads its parameters, which
// then only undoes RFC 2231 encoding.
std::string fileNameOf(GMimeObject* object, const std::string& fallback) {
  GMimeParserOptions* options = parserOptions();
  const std::string disposition = decodeStructuredHeader(firstRawHeader(object, "Content-Disposition"), fallback);
  if (!disposition.empty()) {
    GObjectPtr<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(options, disposition.c_str()));
    const char* name = parsed ? g_mime_content_disposition_get_parameter(parsed.get(), "filename") : nullptr;
    if (name && *name) return headerText(name);
  }
  const std::string type = decodeStructuredHeader(firstRawHeader(object, "Content-Type"), fallback);
  if (type.empty()) return {};
  GObjectPtr<GMimeContentType> parsed(g_mime_content_type_parse(options, type.c_str()));
  const char* name = parsed ? g_mime_content_type_get_parameter(parsed.get(), "name") : nullptr;
  return name ? headerText(name) : std::string();
}

bool isAttachmentDisposition(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// Whether `object` is, or holds, a text/`subtype` part that is not an attachment.
bool holdsText(GMimeObject* object, const char* subtype, int depth) {
  if (!object || depth > 100) return false;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (holdsText(g_mime_multipart_get_part(multipart, i), subtype, depth + 1)) return true;
    }
    return false;
  }
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return GMIME_IS_PART(object) && type && g_mime_content_type_is_type(type, "text", subtype) &&
         !isAttachmentDisposition(object);
}

// Of the alternatives, the one to read: the first holding plain text, else the first
// holding HTML, else the last.
GMimeObject* preferredAlternative(GMimeMultipart* alternatives, int depth) {
  const int count = g_mime_multipart_get_count(alternatives);
  for (const char* subtype : {"plain", "html"}) {
    for (int i = 0; i < count; ++i) {
      GMimeObject* part = g_mime_multipart_get_part(alternatives, i);
      if (holdsText(part, subtype, depth + 1)) return part;
    }
  }
  return count > 0 ? g_mime_multipart_get_part(alternatives, count - 1) : nullptr;
}

// Walks the MIME tree depth first, in message order. GMime's parser limits nesting as
// well; the depth check keeps this recursion safe whatever the tree.
void collectParts(GMimeObject* object, const std::string& fallback, std::vector<MailPart>& parts, int depth) {
  if (!object || depth > 100) return;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type && g_mime_content_type_is_type(type, "multipart", "alternative")) {
      collectParts(preferredAlternative(multipart, depth), fallback, parts, depth + 1);
      return;
    }
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i)
      collectParts(g_mime_multipart_get_part(multipart, i), fallback, parts, depth + 1);
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  std::string name = fileNameOf(object, fallback);
  if (!name.empty() || isAttachmentDisposition(object)) {
    parts.push_back({MailPart::Kind::attachment, std::move(name), {}});
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type || !g_mime_content_type_is_type(type, "text", "*")) return;
  std::vector<std::string> lines = textLines(object, fallback);
  if (!lines.empty()) parts.push_back({MailPart::Kind::text, {}, std::move(lines)});
}

// The address of a mailbox as the header gives it, "" when it has none. An address
// without a domain is still one: local mail and bounces come from "root" or
// "MAILER-DAEMON", and a sender shown as nothing would be condemned as having none.
std::string mailboxAddress(const Mailbox& mailbox) { return headerText(mailbox.address); }

// `Name <addr>` with the name quoted (with `"` and `\` escaped) when it holds an
// RFC 5322 special such as a comma, or the bare address when there is no name.
std::string displayForm(const Mailbox& mailbox) {
  const std::string name = headerText(mailbox.name);
  const std::string address = mailboxAddress(mailbox);
  if (name.empty()) return address;
  std::string out;
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) {
    out = name;
  } else {
    out = '"';
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + " <" + address + ">";
}

// An address header's raw value read into mailboxes, its encoded words and 8-bit text
// decoded first.
std::vector<Mailbox> mailboxesOf(const std::string& raw, const std::string& fallback) {
  return parseAddressList(decodeStructuredHeader(raw, fallback));
}

// Appends each mailbox with an address in display form, group members included.
void appendRecipients(const std::vector<Mailbox>& mailboxes, std::string& out) {
  for (const Mailbox& mailbox : mailboxes) {
    if (mailboxAddress(mailbox).empty()) continue;
    if (!out.empty()) out += ", ";
    out += displayForm(mailbox);
  }
}

// The sender: the first top-level mailbox of the first From header (a group is not a
// sender). A From that is only a name, with no address in angle brackets, no "@" and
// no group (often a lone encoded word, or "root"), is taken as it reads: a sender shown
// as nothing would be condemned as having none.
void readSender(GMimeObject* headers, const std::string& fallback, MailMessage& result) {
  const std::string raw = firstRawHeader(headers, "From");
  if (raw.find_first_of("<@:") == std::string::npos) {
    result.fromAddress = headerText(decodeHeaderText(raw, fallback));
    result.fromDisplay = result.fromAddress;
    return;
  }
  for (const Mailbox& mailbox : mailboxesOf(raw, fallback)) {
    if (mailbox.inGroup || mailboxAddress(mailbox).empty()) continue;
    result.fromAddress = mailboxAddress(mailbox);
    result.fromDisplay = displayForm(mailbox);
    return;
  }
}

// The Message-ID without its angle brackets (the first bracketed text, else the
// value), "" when none.
std::string messageIdOf(const std::string& raw) {
  std::string id = headerText(raw);
  const size_t open = id.find('<');
  const size_t close = open == std::string::npos ? std::string::npos : id.find('>', open);
  if (close != std::string::npos) id = id.substr(open + 1, close - open - 1);
  return headerText(id);
}

// The message without an mbox "From " line before its header.
std::string_view withoutMboxLine(std::string_view raw) {
  if (raw.substr(0, 5) != "From ") return raw;
  const size_t end = raw.find('\n');
  return end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
}

}  // namespace

MailMessage parseMailMessage(std::string_view raw) {
  MailMessage result;
  GMimeParserOptions* options = parserOptions();
  raw = withoutMboxLine(raw);
  if (raw.empty()) return result;

  // The message is read as a MIME part: its header fields stay raw, for the decoding
  // here, and GMime never parses them itself.
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GObjectPtr<GMimeObject> message(g_mime_parser_construct_part(parser.get(), options));
  if (!message) return result;

  GMimeObject* headers = message.get();
  const std::string fallback = declaredCharset(headers, 0);
  readSender(headers, fallback, result);
  for (const char* name : {"To", "Cc"}) {
    for (const std::string& value : rawHeaders(headers, name)) {
      appendRecipients(mailboxesOf(value, fallback), result.recipients);
    }
  }
  result.subject = headerText(decodeHeaderText(firstRawHeader(headers, "Subject"), fallback));
  result.messageId = messageIdOf(firstRawHeader(headers, "Message-ID"));
  collectParts(headers, fallback, result.parts, 0);
  return result;
}
