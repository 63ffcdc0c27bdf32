/*
 * Checks for the fuzz targets and corpus replays, which report the first broken promise as text,
 * or "" when there is none. Every string handed out must be valid UTF-8, judged by sequenceAt.
 * Header fields and file names must also be free of control and bidirectional-format characters.
 * messageProblem parses the message and then runs the decoders alone on the raw input. pop3Problem
 * starts a server thread on a process-wide loopback listener that sends the input in pieces, and
 * drives a Pop3Client through a fixed series of commands against it.
 */
#include "mailharness.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "addresslist.h"
#include "charsets.h"
#include "encodedwords.h"
#include "mailmessage.h"
#include "plaintext.h"
#include "pop3client.h"

namespace mailharness {

namespace {

// The length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t sequenceAt(std::string_view text, size_t i) {
  // Reads past the end as 0, which is never a continuation byte, so a truncated sequence fails
  // instead of indexing out of range.
  const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned lead = byte(i);
  // The lead byte gives the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. Continuation bytes and 0xF8 or above give 0. For example, 0xC3 >> 5 is 6, so
  // the length is 2.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // Keeps the payload bits of the lead: 0x7F >> 2 is 0x1F for length 2, 0x0F for length 3 and 0x07
  // for length 4.
  uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; k++) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 passes the
  // length and continuation checks with code 0, but 0 is below 0x80 and is refused.
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// What is wrong with `text` as a string handed out ("" when nothing); `header`: also
// no control characters of any kind.
std::string textProblem(const char* what, std::string_view text, bool header) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequenceAt(text, i);
    if (length == 0) return std::string(what) + " is not valid UTF-8";
    // Rebuilds the code point the same way sequenceAt does. Its bytes are already known to be
    // valid here.
    uint32_t code = static_cast<unsigned char>(text[i]);
    if (length > 1) {
      code = code & (0x7F >> length);
      for (size_t k = 1; k < length; k++) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // C0 controls (tab, CR and LF among them), DEL and C1, plus the bidirectional marks,
    // embeddings, overrides and isolates.
    const bool control = code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x061C || code == 0x200E ||
                         code == 0x200F || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    // Text lines and decoder output pass false, so for them only UTF-8 validity counts.
    if (header && control) return std::string(what) + " holds a control character";
    i += length;
  }
  return {};
}

// File names are held to the header rule because they are shown like header fields.
std::string partsProblem(const MailMessage& message) {
  for (const MailPart& part : message.parts) {
    if (std::string p = textProblem("a file name", part.fileName, true); !p.empty()) return p;
    for (const std::string& line : part.lines) {
      if (std::string p = textProblem("a text line", line, false); !p.empty()) return p;
    }
  }
  return {};
}

std::string parsedProblem(const MailMessage& message) {
  const std::pair<const char*, const std::string*> fields[] = {{"the sender", &message.fromAddress},
                                                               {"the sender's display form", &message.fromDisplay},
                                                               {"the recipients", &message.recipients},
                                                               {"the subject", &message.subject},
                                                               {"the Message-ID", &message.messageId}};
  // The five fields are checked in order and then the parts. The first problem found is the one
  // reported.
  for (const auto& [what, text] : fields) {
    if (std::string p = textProblem(what, *text, true); !p.empty()) return p;
  }
  return partsProblem(message);
}

// A listener on 127.0.0.1 for the whole process.
int listener(uint16_t* port) {
  // The lambda runs once per process. Port 0 lets the kernel choose, and getsockname then reads
  // the chosen port back. Any failure aborts, since no session can run without the listener.
  static uint16_t listenPort = 0;
  static const int fd = [] {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      abort();
    }
    listenPort = ntohs(address.sin_port);
    return s;
  }();
  *port = listenPort;
  return fd;
}

// The server's side: accepts one connection, sends `bytes` in pieces of 1..`piece`
// bytes, closes its side and waits for the client to close.
void serve(int listenFd, std::string bytes, size_t piece) {
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const int on = 1;
  // Without Nagle's delay each piece tends to leave as its own segment, so the client sees the
  // splits.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  size_t sent = 0;
  size_t step = 0;
  while (sent < bytes.size()) {
    // Piece sizes vary deterministically in the range 1..piece and are capped by what remains.
    // With piece 18, the steps give 1, 18 and 17.
    const size_t length = std::min(bytes.size() - sent, 1 + (step++ * 7919) % piece);
    // MSG_NOSIGNAL makes a client that has already closed produce an error instead of SIGPIPE, and
    // the loop then stops.
    const ssize_t n = send(fd, bytes.data() + sent, length, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  // The client sees end of input after the last byte. Reading until the client closes keeps the
  // server from closing while the client still writes.
  shutdown(fd, SHUT_WR);
  char drain[4096];
  while (recv(fd, drain, sizeof drain, 0) > 0) {
  }
  close(fd);
}

}  // namespace

// The header decoders and the HTML reader alone, on the whole input taken as one header
// value and as one HTML body: what the message parse hands them is only what GMime
// splits off.
std::string decodersProblem(std::string_view raw) {
  // The two decoders get different fallbacks so that raw 8-bit input goes through both GB2312 and
  // Big5. The structured result is reused below as the input of the address parser.
  const std::string structured = decodeStructuredHeader(raw, "gb2312");
  const std::pair<const char*, std::string> texts[] = {
      {"the input decoded as header text", decodeHeaderText(raw, "big5")},
      {"the input decoded as an address header", structured},
      {"the input read as HTML", htmlToText(validUtf8(raw))},
  };
  for (const auto& [what, text] : texts) {
    if (std::string p = textProblem(what, text, false); !p.empty()) return p;
  }
  for (const Mailbox& mailbox : parseAddressList(structured)) {
    if (std::string p = textProblem("an address read", mailbox.address, false); !p.empty()) return p;
    if (std::string p = textProblem("a name read", mailbox.name, false); !p.empty()) return p;
  }
  return {};
}

std::string messageProblem(std::string_view raw) {
  // The decoders run only when the parsed message raises no problem.
  if (std::string p = parsedProblem(parseMailMessage(raw)); !p.empty()) return p;
  return decodersProblem(raw);
}

std::string pop3Problem(const uint8_t* data, size_t size) {
  // The statics keep argc and argv alive as long as the application. The application is created
  // only when no QCoreApplication exists yet.
  static int argc = 1;
  static char name[] = "mailharness";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)application;
  // With no byte to choose the piece size, nothing is served and no session runs.
  if (size == 0) return {};
  // The first byte selects the largest piece: (data[0] % 64) * 17 + 1, which is 1..1072. For
  // example, a first byte of 2 gives 35. The rest of the input is what the server sends.
  const size_t piece = 1 + data[0] % 64 * 17;
  uint16_t port = 0;
  const int listenFd = listener(&port);
  std::thread server(serve, listenFd, std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);

  std::string problem;
  {
    // The client lives in this block, so it is destroyed, and its connection gone, before the
    // server thread is joined.
    Pop3Client client;
    client.setReadTimeout(500);
    Pop3Settings account;
    account.host = QStringLiteral("127.0.0.1");
    account.port = port;
    account.username = QStringLiteral("filter");
    account.password = QStringLiteral("secret");
    client.setSettings(account);
    try {
      client.connectToServer();
      // At most 20 messages are used however many the server claims.
      const int count = std::min(client.countMessages(), 20);
      client.uniqueIds(count);
      client.listedCount(count);
      client.fetchHeadersInOrder(1, count, [&](int, const MailMessage* header, const Pop3Error*) {
        // Only the first header problem is kept.
        if (header != nullptr && problem.empty()) problem = parsedProblem(*header);
      });
      std::vector<int> numbers;
      // Up to three messages are fetched raw under a limit of 1 << 20, which is 1,048,576 bytes.
      // Any message kept above that limit is a problem.
      for (int n = 1; n <= std::min(count, 3); n++) numbers.push_back(n);
      client.fetchRawMessages(numbers, 1 << 20, [&](int, const Pop3RawMessage* message, const Pop3Error*) {
        if (message != nullptr && message->bytes.size() > (1 << 20)) problem = "a message over its limit was kept";
      });
      client.disconnectFromServer();
    } catch (const Pop3Error&) {
      // Every failure a server can cause ends here.
    }
  }
  // serve ends once the client's side is closed and its drain loop sees the close.
  server.join();
  return problem;
}

}  // namespace mailharness
