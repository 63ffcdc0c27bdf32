// The mailbox component: a POP3 client (RFC 1939) that sends exactly the commands the
// program's mail operations ask for, in their order: optionally STLS, then USER, PASS
// and CAPA at login, then STAT, UIDL, TOP n 0, RETR n, DELE n and QUIT as called, and
// RSET when the server refuses a DELE.
//
// Calls look blocking to the caller but wait in a local event loop, so the window keeps
// painting and the program can cancel an operation while a call waits. Every failure is
// thrown as Pop3Error (its kind tells which); a cancelled call throws Pop3Cancelled.
// After an error the connection is closed, except after a "-ERR" reply to a command or
// a reply over its size limit (read to its end and dropped), where the server goes on
// serving the session.
//
// Deleting is all or nothing within a session: when the server refuses one DELE, the
// client sends RSET, so that the server forgets every deletion of the session, and
// ends the session (Pop3DeleteRefused).
//
// Security: plain POP3, STLS before the login (refused when the server does not offer
// it, never silently plain), or TLS from the first byte. The certificate is verified
// against the system's certificate store and the host name; one that does not verify
// is accepted only when its SHA-256 fingerprint is the one the user trusts for this
// server (Pop3Settings::trustedFingerprint), else Pop3CertificateError says why.
//
// When the server advertises PIPELINING, the batch calls (fetchHeadersInOrder,
// fetchRawMessages, deleteMessages) keep a window of commands in flight instead of one
// round trip each; the server sees the same commands in the same order either way.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mailmessage.h"

class QSslSocket;
class QSslError;

enum class Pop3Failure {
  hostNotFound,
  connectionRefused,
  timeout,        // no connection or no answer in time
  certificate,    // the server's certificate is not trusted
  noStls,         // STARTTLS chosen, the server does not offer STLS
  loginRefused,
  refused,        // "-ERR" to a command
  tooLong,        // a reply over its limit (a line or the whole); the session goes on
  protocol,       // a reply that is not POP3, an over-long status line
  closed,         // the connection broke
  cancelled,
  other,
};

class Pop3Error : public std::runtime_error {
 public:
  explicit Pop3Error(const std::string& message, Pop3Failure kind = Pop3Failure::other)
      : std::runtime_error(message), failure(kind) {}
  Pop3Failure kind() const { return failure; }

 private:
  Pop3Failure failure;
};

// The operation was cancelled by the user (or a signal): the connection was dropped
// without QUIT, so the server carries out no deletion of this session.
class Pop3Cancelled : public Pop3Error {
 public:
  Pop3Cancelled() : Pop3Error("The operation was cancelled.", Pop3Failure::cancelled) {}
};

// The server refused a DELE. The client has sent RSET and ended the session, or
// dropped the connection when RSET failed: either way the server deletes nothing of
// the session.
class Pop3DeleteRefused : public Pop3Error {
 public:
  explicit Pop3DeleteRefused(int number)
      : Pop3Error("The server refused to delete message " + std::to_string(number) + "; nothing was deleted.",
                  Pop3Failure::refused),
        number(number) {}
  int number;  // the message number the DELE named
};

// The server did not answer within the read time-out; the connection was dropped.
class Pop3Timeout : public Pop3Error {
 public:
  explicit Pop3Timeout(const std::string& message) : Pop3Error(message, Pop3Failure::timeout) {}
};

// The server's certificate did not verify and is not the one trusted for the server.
class Pop3CertificateError : public Pop3Error {
 public:
  Pop3CertificateError(const std::string& message, QString host, quint16 port, QByteArray fingerprint,
                       QString problem, QByteArray trustedBefore, bool expired)
      : Pop3Error(message, Pop3Failure::certificate),
        host(std::move(host)),
        port(port),
        fingerprint(std::move(fingerprint)),
        problem(std::move(problem)),
        trustedBefore(std::move(trustedBefore)),
        changed(!this->trustedBefore.isEmpty() && this->trustedBefore != this->fingerprint),
        expired(expired) {}
  QString host;
  quint16 port;
  QByteArray fingerprint;    // SHA-256, lower-case hex without separators
  QString problem;           // "self-signed", "expired on 2026-12-01", "issued for another host name" ...
  QByteArray trustedBefore;  // the fingerprint trusted for this server, or empty
  bool changed;              // another certificate was trusted for this server
  bool expired;              // the certificate is out of its validity
};

enum class Pop3Security { none, startTls, implicitTls };

struct Pop3Settings {
  QString host;
  quint16 port = 110;
  QString username;
  QString password;
  Pop3Security security = Pop3Security::none;
  QByteArray trustedFingerprint;  // SHA-256 hex the user trusts for host:port, or empty
  bool trustedWhenExpired = false;  // that certificate is trusted out of its validity too
};

// A message as RETR delivers it: its lines dot-unstuffed, each ended with CRLF.
// `complete` false: the message was longer than the limit asked for, or held a line
// longer than Pop3Client::maxLineLength, and `bytes` holds only its first lines (the
// rest was read and dropped).
struct Pop3RawMessage {
  QByteArray bytes;
  bool complete = true;
};

// "AB:CD:..." for showing a fingerprint.
QString readableFingerprint(const QByteArray& hex);

class Pop3Client : public QObject {
  Q_OBJECT

 public:
  static constexpr int connectTimeoutMs = 10000;
  // Every reply must be complete this long after its first byte was awaited; a long
  // multi-line reply gets one more second for every minReplyRate bytes it has sent,
  // so a server that drips cannot hold the program.
  static constexpr int defaultReadTimeoutMs = 60000;
  static constexpr qint64 minReplyRate = 1024;
  // A whole session (one connection) ends after this many read time-outs.
  static constexpr int sessionTimeouts = 20;
  // Most bytes of one reply read past its limit (and dropped) before the session ends:
  // a reply without end is not read for ever.
  static constexpr qint64 maxDroppedBytes = qint64(1) << 30;
  // Longest line accepted from the server, line end included: far above what mail
  // carries (RFC 5322 allows 998 characters), low enough that a broken server cannot
  // fill memory with one line.
  static constexpr qsizetype maxLineLength = 1 << 20;
  // Largest header accepted from TOP n 0; a longer one makes that message unreadable,
  // not the session.
  static constexpr qsizetype maxHeaderBytes = 4 << 20;
  // Commands in flight at most when pipelining: with TOP, RETR and DELE lines of at
  // most 16 bytes, under 16 KB, far below what the sockets on either side buffer, so
  // a batch of a thousand messages costs one round trip and writing never waits for
  // the server to read.
  static constexpr int pipelineWindow = 1024;

  explicit Pop3Client(QObject* parent = nullptr);
  ~Pop3Client() override;

  void setSettings(const Pop3Settings& settings) { current = settings; }
  const Pop3Settings& settings() const { return current; }
  // How long a reply may take before the operation ends with an error (and with it the
  // bound of a whole session).
  void setReadTimeout(int milliseconds) { readTimeoutMs = milliseconds; }

  // Connects to the configured server (10 s time-out), secures the connection as
  // configured, expects the greeting, logs in with USER and PASS and asks CAPA. On any
  // failure the connection is closed again.
  void connectToServer();
  bool isConnected() const;
  // Counts the connections made: message numbers are valid only in the connection
  // that listed them.
  int connectionSerial() const { return serial; }
  // Whether commands are pipelined on this connection: the server advertised
  // PIPELINING and pipelining is allowed (it is unless switched off here).
  bool pipelining() const { return canPipeline; }
  void allowPipelining(bool allowed) { pipeliningAllowed = allowed; }

  // STAT: the number of waiting messages (0 for a reply without a number, INT_MAX for
  // more than that); a count that is not a number is an error.
  int countMessages();
  // UIDL: the unique id of every message numbered 1..maxNumber (others are read and
  // dropped); nothing when the server does not offer the command (it answered "-ERR").
  std::optional<std::map<int, std::string>> uniqueIds(int maxNumber);
  // LIST: how many messages numbered 1..maxNumber the server lists; nothing on "-ERR".
  std::optional<int> listedCount(int maxNumber);
  // TOP n 0: the header of message n, parsed. A "-ERR" reply is an error.
  MailMessage fetchHeaders(int number);
  // TOP n 0 for messages first..last, in order: `each` gets every message's header,
  // or the error that fetching that one met ("-ERR" to its TOP, a header over
  // maxHeaderBytes or with a line over maxLineLength), after which the session goes
  // on. Anything that ends the session (a broken connection, a time-out, a reply that
  // is not POP3, a cancel) is thrown, and the messages not reached get nothing.
  using HeaderResult = std::function<void(int number, const MailMessage* header, const Pop3Error* error)>;
  void fetchHeadersInOrder(int first, int last, const HeaderResult& each);
  // RETR n for each of `numbers`, in order, at most `limit` bytes of each kept: `each`
  // gets every message, or the "-ERR" its RETR met. Session-ending failures are thrown.
  using RawResult = std::function<void(int number, const Pop3RawMessage* message, const Pop3Error* error)>;
  void fetchRawMessages(const std::vector<int>& numbers, qsizetype limit, const RawResult& each);
  // RETR n: at most `limit` bytes of the message; nothing when the server answers "-ERR".
  std::optional<Pop3RawMessage> fetchRawMessage(int number, qsizetype limit);
  // DELE for each of `numbers`, in order. When the server refuses one, no further DELE
  // is sent, the replies to those already sent are read, and the session's deletions
  // are taken back: Pop3DeleteRefused.
  void deleteMessages(const std::vector<int>& numbers);
  void deleteMessage(int number) { deleteMessages({number}); }
  // QUIT and close, when connected: the server carries out the deletions marked in
  // this session. Throws when the server answers QUIT with "-ERR" (it could not delete).
  void disconnectFromServer();

  // Drops the connection without QUIT; a call waiting for the server throws
  // Pop3Cancelled. Safe to call from a signal handler's notifier or a key handler
  // while a call waits.
  void cancel();

 signals:
  // Emitted by cancel(): ends the wait of a waiting call.
  void wakeRequested();

 private:
  enum class ReplyStatus { ok, err };

  void newSocket();
  void connectSocket();
  void startEncryption();
  void waitForEncryption();
  void readCapabilities();
  void handleSslErrors(const QList<QSslError>& errors);

  void sendCommand(const QByteArray& command);
  // One status line; "-ERR" returned, anything else than "+OK"/"-ERR" thrown.
  ReplyStatus readStatus(const char* command, QByteArray* statusLine = nullptr);
  // A status line that must be "+OK".
  QByteArray expectOk(const char* command);
  // The lines of a multi-line reply up to the terminating ".", dot-unstuffed. Lines
  // are kept while they and those before them, counted with CRLF, fit in `limit`
  // bytes and none was over maxLineLength; the rest is read and dropped, and
  // `complete` tells.
  struct MultiLine {
    QList<QByteArray> lines;
    bool complete = true;
  };
  MultiLine readMultiLine(qsizetype limit);
  // Calls `each` with every line of a multi-line reply, dot-unstuffed, up to the
  // terminating "."; a line over maxLineLength is read and dropped.
  void readEachLine(const std::function<void(const QByteArray&)>& each);
  // One line without its end. A line over maxLineLength ends the session, or, when
  // `overLong` is given, is read and dropped with *overLong set.
  QByteArray readLine(bool* overLong = nullptr);
  // A new reply is awaited: its deadline starts now.
  void startReply(bool multiLine);
  // The reply to one TOP n 0 already sent: the header, or the error.
  MailMessage readHeaderReply(int number);
  // The reply to one RETR n already sent: the message, or nothing on "-ERR".
  std::optional<Pop3RawMessage> readRawReply(qsizetype limit);
  // Sends `count` commands, command(0) first, and hands each reply in turn to
  // `read`, keeping up to pipelineWindow commands in flight when pipelining (else
  // one). When `read` returns false no further command is sent; the replies to those
  // already sent are still read.
  void pipeline(size_t count, const std::function<QByteArray(size_t)>& command,
                const std::function<bool(size_t)>& read);
  // Takes back every deletion of the session (RSET) and ends it; drops the
  // connection when that fails. Never throws.
  void forgetDeletions();

  void waitForData();
  // Appends what the socket holds to the buffer.
  void takeReceived();
  void dropBuffer();
  // Waits in a local event loop, so the window keeps painting, until the socket
  // connects, is secured, receives, closes or fails, or cancel() is called. False
  // when `timeoutMs` passed first.
  bool waitForSocket(int timeoutMs);
  [[noreturn]] void fail(const QString& message, Pop3Failure kind);
  [[noreturn]] void failTimeout(const QString& message);
  QString serverName() const;

  QSslSocket* socket = nullptr;
  Pop3Settings current;
  QByteArray buffer;     // received bytes; those before bufferStart are consumed
  qsizetype bufferStart = 0;
  // The deadlines: of the reply being read (its start, its bytes so far, whether it
  // is a long one) and of the session.
  QElapsedTimer clock;
  qint64 replyStartMs = 0;
  qint64 replyBytes = 0;
  bool longReply = false;
  qint64 sessionStartMs = 0;
  int readTimeoutMs = defaultReadTimeoutMs;
  bool cancelled = false;
  bool canPipeline = false;
  bool pipeliningAllowed = true;
  int serial = 0;
  // A certificate problem seen during the handshake, thrown when it has failed.
  std::optional<Pop3CertificateError> certificateProblem;
};
