// A mail message parsed into what the filter rules look at: sender, recipients,
// subject, Message-ID, and the text and attachment parts of the body.
//
// The parsing itself uses GMime, but this header uses plain C++ types only: it is
// included by Qt code, and GLib's and Qt's keywords clash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct MailPart {
  enum class Kind { text, attachment };
  Kind kind;
  std::string fileName;            // attachments: the file name (UTF-8), "" when it has none
  std::vector<std::string> lines;  // text parts: the decoded body as UTF-8 lines, without line ends
};

struct MailMessage {
  std::string fromAddress;  // the first sender's bare address ("a@b.c", "root"), "" when none
  std::string fromDisplay;  // `Name <a@b.c>`, the name quoted when it needs it; or the bare address
  std::string recipients;   // To then Cc recipients, each in display form, joined by ", "
  std::string subject;      // decoded subject, UTF-8, unfolded
  std::string messageId;    // Message-ID without angle brackets, "" when none
  std::vector<MailPart> parts;  // text parts and attachments in message order; other parts skipped
};

// Parses one message given as its raw bytes: the header and optionally the body, lines
// ending in CRLF or LF, already dot-unstuffed. Never throws for malformed input: what
// cannot be parsed stays empty. Every string is valid UTF-8; header fields and file
// names hold no control characters (C0 become spaces; C1 controls and bidirectional
// marks, embeddings, overrides and isolates are dropped, so that a text shows in the
// order it is stored).
//
// Header text: RFC 2047 encoded words are decoded (adjacent words joined, a character
// split across words kept whole); raw 8-bit bytes are read as UTF-8 when they are
// UTF-8, else in the charset the message declares (the Content-Type charset of the top
// part or of its first text part), else as windows-1252. Charset labels are read as
// browsers read them (charsets.h).
// Addresses: every To and Cc header counts, group members included; an address without
// an `@` ("root", "MAILER-DAEMON") is kept as it stands; a From holding only a group,
// or `Nobody <>`, gives no sender; a From that is only a name (often one encoded word)
// gives that name as the sender. A stray byte in an address becomes U+FFFD.
// Parts: a part is an attachment when its disposition is `attachment` or it carries a
// file name (an attached message only when it carries one; its content is never
// read). Of the alternatives of a multipart/alternative, the plain text is read, else
// the HTML. Any other text/* part is a text part, decoded from its transfer encoding
// and charset; HTML is reduced to its text and format=flowed unwrapped (plaintext.h).
// A text part whose body is empty is left out, so a header-only message has no parts.
//
// Safe to call from one thread at a time; the first call initialises GMime.
MailMessage parseMailMessage(std::string_view raw);
