/*
 * Runs a blocking POP3 client session over a QSslSocket, waiting in short local event loops
 * instead of returning to the caller's loop. connectToServer opens the socket with plain,
 * implicit-TLS or STLS security, checks the greeting, logs in with USER and PASS, and reads CAPA
 * to decide on pipelining. Commands go out through sendCommand; readStatus, readMultiLine and
 * readEachLine take replies line by line from one byte buffer that readLine refills only when no
 * whole line is held. waitForData holds each reply and the whole session to deadlines. fail and
 * failTimeout abort the socket and clear the buffer before throwing.
 */
#include "pop3client.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

namespace {

// A server line as text: UTF-8 when it is valid UTF-8, else Latin-1, so that any byte
// sequence shows.
QString lineText(const QByteArray& line) {
  // A fresh decoder for each line; if any byte is not valid UTF-8, the whole line falls back to
  // Latin-1, which maps every byte to a character. For example, the bytes 0x41 0xE9 give "A"
  // followed by e-acute.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(line);
  return utf8.hasError() ? QString::fromLatin1(line) : text;
}

// The server's words after "+OK" or "-ERR", for messages.
QString replyText(const QByteArray& statusLine) {
  // Example: "-ERR mailbox locked " gives "mailbox locked"; a bare "+OK" with no space gives an
  // empty string.
  const qsizetype space = statusLine.indexOf(' ');
  return space < 0 ? QString() : lineText(statusLine.mid(space + 1)).trimmed();
}

// Lines joined, each ended with CRLF.
QByteArray joinLines(const QList<QByteArray>& lines) {
  // Sums the sizes first, with 2 per line for the CRLF, so the result is allocated once.
  qsizetype size = 0;
  for (const QByteArray& line : lines) size += line.size() + 2;
  QByteArray raw;
  raw.reserve(size);
  for (const QByteArray& line : lines) {
    raw += line;
    raw += "\r\n";
  }
  return raw;
}

MailMessage parseBytes(const QByteArray& raw) { return parseMailMessage(std::string_view(raw.constData(), size_t(raw.size()))); }

// Room for the capability list: a few dozen short lines.
constexpr qsizetype maxCapabilityBytes = 64 << 10;
// Room for a unique-id listing: up to 70 bytes a line for a very large mailbox.
constexpr qsizetype maxUniqueIdBytes = 256 << 20;

// Only expiry and not-yet-valid count here; handleSslErrors lets a trusted certificate through
// these only when trustedWhenExpired is set.
bool isValidityError(const QSslError& error) {
  return error.error() == QSslError::CertificateExpired || error.error() == QSslError::CertificateNotYetValid;
}

// What is wrong with a certificate, in the words a user reads.
QString describeProblems(const QList<QSslError>& errors, const QSslCertificate& certificate) {
  QStringList problems;
  for (const QSslError& error : errors) {
    QString problem;
    switch (error.error()) {
      case QSslError::SelfSignedCertificate:
      case QSslError::SelfSignedCertificateInChain: problem = QStringLiteral("self-signed"); break;
      case QSslError::CertificateExpired:
        problem = QStringLiteral("expired on %1").arg(certificate.expiryDate().toUTC().toString(Qt::ISODate));
        break;
      case QSslError::CertificateNotYetValid:
        problem = QStringLiteral("not valid before %1").arg(certificate.effectiveDate().toUTC().toString(Qt::ISODate));
        break;
      case QSslError::HostNameMismatch: problem = QStringLiteral("issued for another host name"); break;
      case QSslError::UnableToGetLocalIssuerCertificate:
      case QSslError::UnableToVerifyFirstCertificate:
      case QSslError::UnableToGetIssuerCertificate: problem = QStringLiteral("signed by an unknown authority"); break;
      case QSslError::CertificateRevoked: problem = QStringLiteral("revoked"); break;
      default: problem = error.errorString(); break;
    }
    // Several errors map to the same words (both self-signed kinds, the three unknown-issuer
    // kinds), so each phrase is listed once.
    if (!problems.contains(problem)) problems << problem;
  }
  return problems.join(QStringLiteral(", "));
}

QByteArray fingerprintOf(const QSslCertificate& certificate) {
  // Lower-case hex SHA-256; handleSslErrors lowers the trusted fingerprint before comparing it
  // with this.
  return certificate.digest(QCryptographicHash::Sha256).toHex();
}

}  // namespace

// Splits a hex string into upper-case byte pairs joined by colons: "ab01" becomes "AB:01". With an
// odd length, the last group is a single digit.
QString readableFingerprint(const QByteArray& hex) {
  QString text;
  for (qsizetype i = 0; i < hex.size(); i += 2) {
    if (i > 0) text += QLatin1Char(':');
    text += QString::fromLatin1(hex.mid(i, 2)).toUpper();
  }
  return text;
}

Pop3Client::Pop3Client(QObject* parent) : QObject(parent) {
  // Session and reply deadlines are measured on this clock, which runs from construction.
  clock.start();
  newSocket();
}

// Every connection gets a socket of its own: a socket keeps the error of its last
// connection, which would end the next connection's waits at once.
void Pop3Client::newSocket() {
  if (socket != nullptr) {
    socket->abort();
    delete socket;
  }
  socket = new QSslSocket(this);
  // Each new socket has to be wired to handleSslErrors again.
  connect(socket, &QSslSocket::sslErrors, this, &Pop3Client::handleSslErrors);
}

Pop3Client::~Pop3Client() {
  // Destroyed without QUIT: the server carries out nothing of an unfinished session.
  socket->abort();
}

bool Pop3Client::isConnected() const { return socket->state() == QAbstractSocket::ConnectedState; }

QString Pop3Client::serverName() const { return QStringLiteral("%1:%2").arg(current.host).arg(current.port); }

// The buffer is cleared so that no stale bytes are read as a later reply. This always throws, so
// control never returns to the caller.
void Pop3Client::fail(const QString& message, Pop3Failure kind) {
  socket->abort();
  dropBuffer();
  throw Pop3Error(message.toStdString(), kind);
}

void Pop3Client::failTimeout(const QString& message) {
  socket->abort();
  dropBuffer();
  throw Pop3Timeout(message.toStdString());
}

// Meant for a wait in progress: the abort and wakeRequested end the local event loop, and the
// cancelled flag makes the waiting code and the next sendCommand throw Pop3Cancelled.
void Pop3Client::cancel() {
  cancelled = true;
  socket->abort();
  dropBuffer();
  emit wakeRequested();
}

// ---------------------------------------------------------------------------------------
// Connecting, securing, logging in

void Pop3Client::connectToServer() {
  // Resets the per-connection state: cancellation, pipelining (learnt again from CAPA), any stored
  // certificate problem, the socket and the buffer. serial advances once per attempt, and
  // sessionStartMs starts the session deadline.
  cancelled = false;
  canPipeline = false;
  certificateProblem.reset();
  newSocket();
  dropBuffer();
  serial++;
  sessionStartMs = clock.elapsed();
  if (current.host.isEmpty()) throw Pop3Error("No POP3 server is configured.");

  connectSocket();
  QByteArray greeting;
  // An -ERR greeting fails as refused, quoting the server's words.
  if (readStatus("the greeting", &greeting) != ReplyStatus::ok) {
    fail(QStringLiteral("The POP3 server %1 refused the connection: %2").arg(serverName(), replyText(greeting)),
         Pop3Failure::refused);
  }
  if (current.security == Pop3Security::startTls) {
    sendCommand("STLS");
    if (readStatus("STLS") != ReplyStatus::ok) {
      fail(QStringLiteral("The POP3 server %1 does not offer STLS, so the connection cannot be encrypted; "
                          "the password was not sent.")
               .arg(serverName()),
           Pop3Failure::noStls);
    }
    // Whatever arrived after "+OK" came in clear text before the handshake, from anyone
    // on the way: taken for a reply over TLS it could fake the whole session.
    if (bufferStart < buffer.size() || socket->bytesAvailable() > 0) {
      fail(QStringLiteral("The POP3 server %1 sent data after agreeing to STLS, before the encryption began; someone "
                          "may be tampering with the connection, which was dropped.")
               .arg(serverName()),
           Pop3Failure::protocol);
    }
    startEncryption();
  }

  // USER and PASS are sent as UTF-8. Whichever of them was refused supplies the words quoted in
  // the loginRefused message.
  sendCommand("USER " + current.username.toUtf8());
  QByteArray reply;
  if (readStatus("USER", &reply) == ReplyStatus::ok) {
    sendCommand("PASS " + current.password.toUtf8());
    if (readStatus("PASS", &reply) == ReplyStatus::ok) {
      // Only a successful PASS reads the capabilities and returns; every other path ends in the
      // loginRefused failure.
      readCapabilities();
      return;
    }
  }
  fail(QStringLiteral("The POP3 server %1 refused the login: %2").arg(serverName(), replyText(reply)),
       Pop3Failure::loginRefused);
}

void Pop3Client::connectSocket() {
  // Peer verification is forced on and the name to verify is the configured host, so name
  // mismatches and unknown issuers reach handleSslErrors.
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket->setSslConfiguration(configuration);
  socket->setPeerVerifyName(current.host);
  if (current.security == Pop3Security::implicitTls) {
    socket->connectToHostEncrypted(current.host, current.port);
  } else {
    socket->connectToHost(current.host, current.port);
  }
  bool answered = true;
  // Waits in steps of connectTimeoutMs until the socket connects, an error is set, a step runs out
  // with no event, or the client is cancelled. Any socket event starts a fresh step.
  while (socket->state() != QAbstractSocket::ConnectedState && socket->error() == QAbstractSocket::UnknownSocketError &&
         answered && !cancelled) {
    answered = waitForSocket(connectTimeoutMs);
  }
  if (cancelled) throw Pop3Cancelled();
  if (socket->state() != QAbstractSocket::ConnectedState) {
    // A step that ran out is reported as a timeout. Otherwise the socket's error picks the failure
    // kind: host not found, refused, or closed for anything else.
    if (!answered) {
      fail(QStringLiteral("Cannot connect to the POP3 server %1: no answer within %2 s.")
               .arg(serverName())
               .arg(connectTimeoutMs / 1000),
           Pop3Failure::timeout);
    }
    const QAbstractSocket::SocketError error = socket->error();
    if (error == QAbstractSocket::HostNotFoundError) {
      fail(QStringLiteral("Cannot connect to the POP3 server %1: the host name is not known.").arg(serverName()),
           Pop3Failure::hostNotFound);
    }
    if (error == QAbstractSocket::ConnectionRefusedError) {
      fail(QStringLiteral("Cannot connect to the POP3 server %1: the connection was refused.").arg(serverName()),
           Pop3Failure::connectionRefused);
    }
    fail(QStringLiteral("Cannot connect to the POP3 server %1: %2.").arg(serverName(), socket->errorString()),
         Pop3Failure::closed);
  }
  // Turns off Nagle buffering, so short commands go out at once.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // With implicit TLS the handshake began with the connection; it has to finish before the
  // greeting is read.
  if (current.security == Pop3Security::implicitTls) waitForEncryption();
}

void Pop3Client::startEncryption() {
  socket->startClientEncryption();
  waitForEncryption();
}

void Pop3Client::waitForEncryption() {
  bool answered = true;
  // Also stops as soon as handleSslErrors stores a problem, which it follows with wakeRequested to
  // end the current wait.
  while (!socket->isEncrypted() && isConnected() && answered && !cancelled && !certificateProblem) {
    answered = waitForSocket(connectTimeoutMs);
  }
  if (cancelled) throw Pop3Cancelled();
  if (certificateProblem) {
    socket->abort();
    dropBuffer();
    // Copied and reset before the throw, so the client no longer holds the problem once it is
    // thrown.
    Pop3CertificateError problem = *certificateProblem;
    certificateProblem.reset();
    throw problem;
  }
  if (!answered) {
    fail(QStringLiteral("The TLS handshake with the POP3 server %1 did not finish within %2 s.")
             .arg(serverName())
             .arg(connectTimeoutMs / 1000),
         Pop3Failure::timeout);
  }
  if (!socket->isEncrypted()) {
    fail(QStringLiteral("The TLS handshake with the POP3 server %1 failed: %2").arg(serverName(), socket->errorString()),
         Pop3Failure::certificate);
  }
}

// Called during the handshake: a certificate that does not verify goes on only when it
// is the one the user trusts for this server, and, out of its validity, only when the
// user trusted it that way. Trust pins who the server is, not for how long.
void Pop3Client::handleSslErrors(const QList<QSslError>& errors) {
  const QSslCertificate certificate = socket->peerCertificate();
  const QByteArray fingerprint = fingerprintOf(certificate);
  const QByteArray trusted = current.trustedFingerprint.toLower();
  // True when any error is about the validity period; this decides whether a matching trusted
  // fingerprint is enough on its own.
  const bool expired = std::any_of(errors.begin(), errors.end(), isValidityError);
  // Example: the fingerprint matches but the certificate has expired and trustedWhenExpired is
  // false. The errors are not ignored, and the "certificate you trusted ... is expired on ..."
  // message below is built.
  if (!trusted.isEmpty() && fingerprint == trusted && (!expired || current.trustedWhenExpired)) {
    socket->ignoreSslErrors(errors);
    return;
  }
  const QString problem = describeProblems(errors, certificate);
  QString message;
  // Three cases: a trusted fingerprint that differs from this one, a matching one that failed on
  // validity, and none trusted.
  if (!trusted.isEmpty() && fingerprint != trusted) {
    message = QStringLiteral("The certificate of the POP3 server %1 has CHANGED since you trusted it (%2). This can "
                             "mean that someone is intercepting the connection. The trusted certificate's SHA-256 "
                             "fingerprint is %3, the new one's %4; it was refused.")
                  .arg(serverName(), problem, readableFingerprint(trusted), readableFingerprint(fingerprint));
  } else if (!trusted.isEmpty()) {
    message = QStringLiteral("The certificate you trusted for the POP3 server %1 is %2; it was refused. Its SHA-256 "
                             "fingerprint is %3.")
                  .arg(serverName(), problem, readableFingerprint(fingerprint));
  } else {
    message = QStringLiteral("The certificate of the POP3 server %1 cannot be verified: it is %2. Its SHA-256 "
                             "fingerprint is %3.")
                  .arg(serverName(), problem, readableFingerprint(fingerprint));
  }
  // Only stored here, not thrown from inside this signal handler, which runs within the event
  // loop; waitForEncryption sees it, aborts and throws it.
  certificateProblem.emplace(message.toStdString(), current.host, current.port, fingerprint, problem, trusted,
                             expired);
  emit wakeRequested();
}

void Pop3Client::readCapabilities() {
  sendCommand("CAPA");
  if (readStatus("CAPA") != ReplyStatus::ok) return;
  for (const QByteArray& line : readMultiLine(maxCapabilityBytes).lines) {
    // Pipelining needs both the server's PIPELINING line and pipeliningAllowed. An -ERR to CAPA
    // leaves it off.
    if (line.trimmed().toUpper() == "PIPELINING") canPipeline = pipeliningAllowed;
  }
}

// ---------------------------------------------------------------------------------------
// Commands

int Pop3Client::countMessages() {
  sendCommand("STAT");
  const QByteArray reply = expectOk("STAT");
  // The reply is "+OK count size", so words[1] is the count. A reply with fewer than two words
  // counts as 0 messages, and a count beyond int's range is clamped to its maximum.
  const QList<QByteArray> words = reply.simplified().split(' ');
  if (words.size() < 2) return 0;
  bool isNumber = false;
  const qulonglong count = words[1].toULongLong(&isNumber);
  if (!isNumber) {
    fail(QStringLiteral("The POP3 server %1 sent a message count that is not a number: %2")
             .arg(serverName(), lineText(words[1].left(40))),
         Pop3Failure::protocol);
  }
  return int(std::min<qulonglong>(count, qulonglong(std::numeric_limits<int>::max())));
}

namespace {

// The message number at the start of a UIDL or LIST line, 0 when there is none.
int numberOf(const QList<QByteArray>& words) {
  bool isNumber = false;
  // value(0) gives an empty array for an empty list, so a blank line yields 0; zero and negative
  // numbers yield 0 as well.
  const int number = words.value(0).toInt(&isNumber);
  return isNumber && number > 0 ? number : 0;
}

}  // namespace

std::optional<std::map<int, std::string>> Pop3Client::uniqueIds(int maxNumber) {
  sendCommand("UIDL");
  // An -ERR gives nullopt rather than an empty map, so the caller can tell an unsupported command
  // from an empty listing.
  if (readStatus("UIDL") != ReplyStatus::ok) return std::nullopt;
  std::map<int, std::string> ids;
  readEachLine([&](const QByteArray& line) {
    const QList<QByteArray> words = line.simplified().split(' ');
    const int number = numberOf(words);
    // Skips lines without an id and numbers above maxNumber. Ids are cut to 70 bytes, and for a
    // repeated number the last line wins.
    if (number != 0 && number <= maxNumber && words.size() >= 2) ids[number] = words[1].left(70).toStdString();
  });
  return ids;
}

std::optional<int> Pop3Client::listedCount(int maxNumber) {
  sendCommand("LIST");
  if (readStatus("LIST") != ReplyStatus::ok) return std::nullopt;
  std::set<int> numbers;
  readEachLine([&](const QByteArray& line) {
    const int number = numberOf(line.simplified().split(' '));
    if (number != 0 && number <= maxNumber) numbers.insert(number);
  });
  // Counts distinct numbers, so a repeated line is counted once.
  return int(numbers.size());
}

MailMessage Pop3Client::readHeaderReply(int number) {
  QByteArray reply;
  // Throws without aborting: the -ERR line is the whole reply, so the session stays in step.
  // fetchHeadersInOrder depends on this to continue.
  if (readStatus("TOP", &reply) != ReplyStatus::ok) {
    throw Pop3Error(
        QStringLiteral("The server has no header of message %1: %2").arg(number).arg(replyText(reply)).toStdString(),
        Pop3Failure::refused);
  }
  const MultiLine header = readMultiLine(maxHeaderBytes);
  // An oversized header has still been read through to its closing dot, so this throw also leaves
  // the connection in step.
  if (!header.complete) {
    throw Pop3Error(QStringLiteral("The header of message %1 is longer than %2 bytes or holds a line longer than %3 "
                                   "bytes; it was not read.")
                        .arg(number)
                        .arg(maxHeaderBytes)
                        .arg(maxLineLength)
                        .toStdString(),
                    Pop3Failure::tooLong);
  }
  return parseBytes(joinLines(header.lines));
}

MailMessage Pop3Client::fetchHeaders(int number) {
  sendCommand("TOP " + QByteArray::number(number) + " 0");
  return readHeaderReply(number);
}

void Pop3Client::pipeline(size_t count, const std::function<QByteArray(size_t)>& command,
                          const std::function<bool(size_t)>& read) {
  // With pipelining, up to pipelineWindow commands are left unanswered at once; without it the
  // loop is plain send-then-read. Example: window 4 and count 10 sends 0 to 3, reads 0, sends 4,
  // reads 1, and so on.
  size_t next = 0;      // the next command to send
  size_t answered = 0;  // the next command whose reply is to be read
  bool sending = true;
  for (;;) {
    const size_t window = canPipeline ? size_t(pipelineWindow) : 1;
    while (sending && next < count && next - answered < window) sendCommand(command(next++));
    if (answered == next) return;
    // Replies are read strictly in order. Once read returns false no new command is sent, but the
    // replies to those already sent are still read, so the next reply matches the next command.
    if (!read(answered++)) sending = false;
  }
}

void Pop3Client::fetchHeadersInOrder(int first, int last, const HeaderResult& each) {
  // An empty range sends nothing.
  if (last < first) return;
  pipeline(
      size_t(last - first + 1), [first](size_t i) { return "TOP " + QByteArray::number(first + int(i)) + " 0"; },
      [&](size_t i) {
        const int number = first + int(i);
        std::optional<MailMessage> header;
        try {
          header = readHeaderReply(number);
        } catch (const Pop3Error& error) {
          // Only a refusal or an oversized header leaves the session usable.
          if (error.kind() != Pop3Failure::refused && error.kind() != Pop3Failure::tooLong) throw;
          // The error pointer refers to the caught exception and is valid only during this call.
          each(number, nullptr, &error);
          return true;
        }
        each(number, &*header, nullptr);
        return true;
      });
}

std::optional<Pop3RawMessage> Pop3Client::readRawReply(qsizetype limit) {
  if (readStatus("RETR") != ReplyStatus::ok) return std::nullopt;
  // A message over limit still comes back, with complete false and only the lines that fit.
  const MultiLine message = readMultiLine(limit);
  return Pop3RawMessage{joinLines(message.lines), message.complete};
}

void Pop3Client::fetchRawMessages(const std::vector<int>& numbers, qsizetype limit, const RawResult& each) {
  pipeline(
      numbers.size(), [&](size_t i) { return "RETR " + QByteArray::number(numbers[i]); },
      [&](size_t i) {
        if (const std::optional<Pop3RawMessage> message = readRawReply(limit)) {
          each(numbers[i], &*message, nullptr);
        } else {
          const Pop3Error refused(QStringLiteral("The server has no message %1.").arg(numbers[i]).toStdString(),
                                  Pop3Failure::refused);
          each(numbers[i], nullptr, &refused);
        }
        // Every reply is read, even after an -ERR, so each requested number gets exactly one
        // result.
        return true;
      });
}

std::optional<Pop3RawMessage> Pop3Client::fetchRawMessage(int number, qsizetype limit) {
  sendCommand("RETR " + QByteArray::number(number));
  return readRawReply(limit);
}

void Pop3Client::deleteMessages(const std::vector<int>& numbers) {
  std::optional<int> refused;
  pipeline(
      numbers.size(), [&](size_t i) { return "DELE " + QByteArray::number(numbers[i]); },
      [&](size_t i) {
        // Only the first refused number is kept. Returning false stops further DELE commands,
        // while replies already in flight are still read.
        if (readStatus("DELE") != ReplyStatus::ok && !refused) refused = numbers[i];
        return !refused;
      });
  if (!refused) return;
  // After any refusal, the marks set so far are undone before the throw, so no part of the batch
  // is deleted.
  forgetDeletions();
  throw Pop3DeleteRefused(*refused);
}

void Pop3Client::forgetDeletions() {
  try {
    // RSET unmarks every deletion, so the QUIT that follows in disconnectFromServer ends the
    // session with nothing deleted.
    sendCommand("RSET");
    if (readStatus("RSET") == ReplyStatus::ok) {
      disconnectFromServer();
      return;
    }
  } catch (const Pop3Error&) {
    // The session is gone or refuses: dropping it without QUIT deletes nothing.
  }
  socket->abort();
  dropBuffer();
}

void Pop3Client::disconnectFromServer() {
  // Without a connection there is nothing to commit, and this returns quietly.
  if (!isConnected()) return;
  sendCommand("QUIT");
  QByteArray reply;
  const ReplyStatus status = readStatus("QUIT", &reply);
  // The socket is closed whatever the reply was.
  socket->disconnectFromHost();
  socket->abort();
  dropBuffer();
  // A non-OK reply to QUIT means the marked deletions were not carried out; this is reported as
  // refused after the connection is closed.
  if (status != ReplyStatus::ok) {
    throw Pop3Error(QStringLiteral("The POP3 server %1 could not carry out the deletions: %2")
                        .arg(serverName(), replyText(reply))
                        .toStdString(),
                    Pop3Failure::refused);
  }
}

// ---------------------------------------------------------------------------------------
// Lines and replies

void Pop3Client::sendCommand(const QByteArray& command) {
  // Checked before each command, so a cancelled pipeline stops sending at its next command.
  if (cancelled) throw Pop3Cancelled();
  if (!isConnected()) {
    fail(QStringLiteral("The connection to the POP3 server %1 is closed.").arg(serverName()), Pop3Failure::closed);
  }
  // write only queues the bytes; they go out while the event loop runs during the next wait.
  socket->write(command + "\r\n");
}

void Pop3Client::startReply(bool multiLine) {
  // Resets the reply clock and byte count behind waitForData's deadline and the runaway checks.
  // multiLine lets the deadline grow with the bytes received.
  replyStartMs = clock.elapsed();
  replyBytes = 0;
  longReply = multiLine;
}

Pop3Client::ReplyStatus Pop3Client::readStatus(const char* command, QByteArray* statusLine) {
  startReply(false);
  const QByteArray line = readLine();
  if (statusLine != nullptr) *statusLine = line;
  // Only the prefix is checked. A line that is neither +OK nor -ERR fails as a protocol error,
  // quoting at most 200 bytes of it.
  if (line.startsWith("+OK")) return ReplyStatus::ok;
  if (line.startsWith("-ERR")) return ReplyStatus::err;
  fail(QStringLiteral("The POP3 server %1 sent an unexpected reply to %2: %3")
           .arg(serverName(), QString::fromLatin1(command), lineText(line.left(200))),
       Pop3Failure::protocol);
}

QByteArray Pop3Client::expectOk(const char* command) {
  QByteArray reply;
  if (readStatus(command, &reply) != ReplyStatus::ok) {
    fail(QStringLiteral("The POP3 server %1 refused %2: %3")
             .arg(serverName(), QString::fromLatin1(command), replyText(reply)),
         Pop3Failure::refused);
  }
  return reply;
}

Pop3Client::MultiLine Pop3Client::readMultiLine(qsizetype limit) {
  MultiLine reply;
  qsizetype kept = 0;
  startReply(true);
  for (;;) {
    bool overLong = false;
    QByteArray line = readLine(&overLong);
    // An over-long line comes back empty, so it is never taken for the terminator or unstuffed.
    if (!overLong && line.startsWith('.')) {
      if (line.size() == 1) return reply;
      line.remove(0, 1);  // dot-stuffing
    }
    // Once a line is over-long or would pass limit, every later line is dropped too, so the kept
    // lines are a prefix of the reply. Example: with limit 100 and 48-byte lines, two lines keep
    // 100 and the third would make 150. Reading still goes on to the dot.
    if (overLong || !reply.complete || kept + line.size() + 2 > limit) {
      reply.complete = false;
      // replyBytes counts all bytes taken from the socket since startReply. More than
      // maxDroppedBytes past limit counts as endless and fails the session.
      if (replyBytes > limit + maxDroppedBytes) {
        fail(QStringLiteral("The POP3 server %1 sent a reply without end.").arg(serverName()), Pop3Failure::protocol);
      }
      continue;
    }
    kept += line.size() + 2;
    reply.lines << line;
  }
}

void Pop3Client::readEachLine(const std::function<void(const QByteArray&)>& each) {
  startReply(true);
  for (;;) {
    bool overLong = false;
    QByteArray line = readLine(&overLong);
    // Over-long lines are skipped without failing, and every other line reaches each.
    if (overLong) continue;
    if (line.startsWith('.')) {
      if (line.size() == 1) return;
      line.remove(0, 1);  // dot-stuffing
    }
    // Here the runaway check counts every byte of the listing from its start, so any listing
    // larger than maxDroppedBytes fails.
    if (replyBytes > maxDroppedBytes) {
      fail(QStringLiteral("The POP3 server %1 sent a reply without end.").arg(serverName()), Pop3Failure::protocol);
    }
    each(line);
  }
}

void Pop3Client::dropBuffer() {
  buffer.clear();
  bufferStart = 0;
}

QByteArray Pop3Client::readLine(bool* overLong) {
  bool dropping = false;  // inside a line over maxLineLength
  for (;;) {
    // Searches from bufferStart only, so bytes already taken are never scanned again.
    const qsizetype end = buffer.indexOf('\n', bufferStart);
    if (dropping) {
      if (end >= 0) {
        bufferStart = end + 1;
        *overLong = true;
        return {};
      }
      // Inside a line being dropped nothing is kept: the buffer is emptied and reading continues
      // until a newline arrives.
      dropBuffer();
    } else if (end >= 0 && end - bufferStart < maxLineLength) {
      QByteArray line = buffer.mid(bufferStart, end - bufferStart);
      bufferStart = end + 1;
      if (line.endsWith('\r')) line.chop(1);
      return line;
    } else if (end >= 0 || buffer.size() - bufferStart >= maxLineLength) {
      if (overLong == nullptr) {
        fail(QStringLiteral("The POP3 server %1 sent a line longer than %2 bytes.").arg(serverName()).arg(maxLineLength),
             Pop3Failure::protocol);
      }
      dropping = true;
      continue;
    }
    // No whole line in hand: more is taken from the socket only now, so what is held
    // stays one line and one read's worth, however fast the server sends.
    if (socket->bytesAvailable() == 0) waitForData();
    takeReceived();
  }
}

void Pop3Client::takeReceived() {
  // Consumed bytes are dropped only now and then, so that taking many short lines off
  // a large buffer does not move the rest each time.
  if (bufferStart > 0 && bufferStart * 2 >= buffer.size()) {
    buffer.remove(0, bufferStart);
    bufferStart = 0;
  }
  const QByteArray received = socket->readAll();
  // Feeds both the reply deadline and the runaway checks.
  replyBytes += received.size();
  buffer += received;
}

void Pop3Client::waitForData() {
  if (cancelled) throw Pop3Cancelled();
  if (!isConnected()) {
    fail(QStringLiteral("The POP3 server %1 closed the connection.").arg(serverName()), Pop3Failure::closed);
  }
  // The reply's deadline: the read time-out from its start, plus a second for every
  // minReplyRate bytes of a long reply; and the session's.
  const qint64 now = clock.elapsed();
  // Example: with readTimeoutMs 30000 and minReplyRate 10000, a long reply that has brought 50000
  // bytes gets 30000 + 5000 ms from its start.
  const qint64 replyDeadline = replyStartMs + readTimeoutMs + (longReply ? replyBytes * 1000 / minReplyRate : 0);
  // The session deadline is sessionTimeouts read time-outs after connectToServer, however steadily
  // replies arrive.
  const qint64 sessionDeadline = sessionStartMs + qint64(readTimeoutMs) * sessionTimeouts;
  if (now >= sessionDeadline) {
    failTimeout(QStringLiteral("The session with the POP3 server %1 took longer than %2 s and was ended.")
                    .arg(serverName())
                    .arg(qint64(readTimeoutMs) * sessionTimeouts / 1000));
  }
  if (now >= replyDeadline) {
    failTimeout(longReply ? QStringLiteral("The POP3 server %1 sent its reply too slowly.").arg(serverName())
                          : QStringLiteral("The POP3 server %1 did not answer within %2 s.")
                                .arg(serverName())
                                .arg(readTimeoutMs / 1000.0));
  }
  // Waits no longer than the nearer deadline. The result is not used; the next call checks both
  // deadlines again.
  waitForSocket(int(std::min(replyDeadline, sessionDeadline) - now));
  if (cancelled) throw Pop3Cancelled();
  // Still connected with nothing to read: readLine's loop calls again, and the deadlines are
  // checked again then.
  if (socket->bytesAvailable() > 0) return;
  if (!isConnected()) {
    fail(QStringLiteral("The POP3 server %1 closed the connection.").arg(serverName()), Pop3Failure::closed);
  }
}

bool Pop3Client::waitForSocket(int timeoutMs) {
  // A local event loop lets the socket make progress while this call blocks. Any socket event,
  // wakeRequested or the timer ends it, and the connections go with loop and timer on return.
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  connect(socket, &QAbstractSocket::connected, &loop, &QEventLoop::quit);
  connect(socket, &QSslSocket::encrypted, &loop, &QEventLoop::quit);
  connect(socket, &QIODevice::readyRead, &loop, &QEventLoop::quit);
  connect(socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
  connect(socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
  connect(this, &Pop3Client::wakeRequested, &loop, &QEventLoop::quit);
  timer.start(timeoutMs);
  loop.exec();
  // True when something other than the timer ended the wait, since the single-shot timer is still
  // running then.
  return timer.isActive();
}
