#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavok::testing {

struct SmtpSinkOptions {
  // Lists "AUTH PLAIN LOGIN" in the EHLO answer and accepts any credentials.
  bool advertise_auth = false;
  // Lists "STARTTLS" in the EHLO answer. The sink cannot speak TLS: with
  // starttls_reply 220 it says "go ahead" and then hangs up, so that any
  // client that upgrades fails; any other code refuses the upgrade.
  bool advertise_starttls = false;
  int starttls_reply = 454;
  // Answers EHLO with 502, so clients must fall back to HELO.
  bool reject_ehlo = false;
};

struct SmtpCredentials {
  std::string mechanism;  // "PLAIN" or "LOGIN"
  std::string username;
  std::string password;
};

// One message as the sink took it in.
struct ReceivedMail {
  std::string mail_from;  // the address inside MAIL FROM:<...>
  std::vector<std::string> rcpt_to;
  std::string data;  // the DATA text with dot-stuffing undone, CRLF kept
  std::optional<SmtpCredentials> auth;
};

// A tiny SMTP server on 127.0.0.1 (port picked by the system) that records
// what clients send. One connection at a time, on its own thread. Every
// command line of every session is kept in Commands() for assertions about
// the conversation (e.g. that no AUTH was sent).
class SmtpSink {
 public:
  explicit SmtpSink(SmtpSinkOptions options = {}, std::string bind_address = "127.0.0.1");
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  std::uint16_t Port() const { return port_; }
  std::vector<ReceivedMail> Messages() const;
  std::vector<std::string> Commands() const;
  // Whether any command line starts with the prefix (case-insensitive).
  bool SawCommand(std::string_view prefix) const;

 private:
  void Run();
  void Serve(int fd);

  SmtpSinkOptions options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<ReceivedMail> messages_;
  std::vector<std::string> commands_;
};

// A message split the way a mail reader sees it: the top-level headers, and
// for a multipart body each part with its transfer encoding undone.
struct MimePart {
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // decoded
};
struct ParsedMail {
  std::map<std::string, std::string> headers;  // names lower-cased; first occurrence
  std::vector<MimePart> parts;                 // empty for a single-part body
  std::string body;                            // the raw body after the header
};

// Throws std::runtime_error when the structure is broken (no header end, a
// multipart without its closing boundary).
ParsedMail ParseMail(const std::string& data);

std::string DecodeQuotedPrintable(std::string_view text);

// The first text starting with `prefix` and running to the next whitespace,
// quote or "<"; "" when absent.
std::string FindLink(std::string_view text, std::string_view prefix);

}  // namespace tavok::testing
