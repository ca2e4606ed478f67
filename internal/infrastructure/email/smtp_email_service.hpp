#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/user/usecases/email_service.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared::config {
struct EmailConfig;
}

namespace tavok::infrastructure::email {

struct SMTPConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string FromAddress;
  std::string FromName;  // kept for completeness; the mails carry the bare address
  std::string BaseURL;   // the server's public address, without a trailing "/"
};

// How the connection is protected.
enum class TLSMode {
  Implicit,       // TLS from the first byte (port 465)
  Required,       // STARTTLS, and no mail when the server does not offer it
  Opportunistic,  // STARTTLS when the server offers it, plain text otherwise
};

// How one mail reaches the server.
struct SMTPTransport {
  std::string URL;  // "smtps://host:port" or "smtp://host:port"
  TLSMode TLS = TLSMode::Opportunistic;
  bool Authenticate = false;  // log in with the user name and password
};

// Whether a configured host names this machine without leaving it:
// "localhost", an IPv4 literal in 127.0.0.0/8, or "::1" (bracketed or not,
// IPv4-mapped loopback included). Names are not resolved.
bool IsLoopbackHost(std::string_view host);

// Port 465 speaks TLS from the first byte; any other port starts in plain
// text and upgrades with STARTTLS. A password never crosses a network in
// clear: with a user name set and a host that is not loopback, STARTTLS is
// required; otherwise it is used when offered. Credentials are sent only
// when a user name is set.
SMTPTransport ChooseTransport(const SMTPConfig& cfg, bool host_is_loopback);

// The pieces of one mail.
struct MailContent {
  std::string From;
  std::string To;
  std::string Subject;
  std::string Text;  // plain-text alternative, "\n" line ends
  std::string HTML;  // HTML alternative, "\n" line ends
};

// An RFC 5322 message with CRLF line ends: From, To, Subject, Date,
// Message-ID, MIME-Version and a multipart/alternative body of a plain-text
// part then an HTML part, both UTF-8 in quoted-printable. The boundary and
// the Message-ID are drawn at random. Throws errors::Error for an address or
// subject that would break the header.
std::string BuildMessage(const MailContent& mail, shared::Instant date);

// Quoted-printable (RFC 2045) with CRLF line ends and lines of at most 76
// characters; a line that would start with "." starts with "=2E" instead.
std::string QuotedPrintable(std::string_view text);

// The account mails over SMTP, one connection per mail (no pool, no queue).
// Immutable after construction; concurrent sends use separate connections.
class SMTPEmailService : public application::user::EmailService {
 public:
  struct Options {
    // Decides whether the configured host is loopback; IsLoopbackHost when
    // empty.
    std::function<bool(std::string_view host)> IsLoopback;
    std::chrono::milliseconds ConnectTimeout{10000};
    // The whole conversation of one mail.
    std::chrono::milliseconds Timeout{60000};
  };

  explicit SMTPEmailService(SMTPConfig cfg);
  SMTPEmailService(SMTPConfig cfg, Options options);

  // From the email settings and the server's public address (one trailing
  // "/" dropped).
  static std::shared_ptr<SMTPEmailService> NewSMTPEmailService(const shared::config::EmailConfig& cfg,
                                                               std::string base_url);

  // "Verify Your Email Address", link BaseURL + "/auth/verify-email?token=".
  void SendVerificationEmail(const std::string& to, const std::string& token) override;
  // "Reset Your Password", link BaseURL + "/auth/reset-password?token=".
  void SendPasswordResetEmail(const std::string& to, const std::string& token) override;
  // "Password Changed Successfully", no link.
  void SendPasswordChangedEmail(const std::string& to) override;

  // Sends one complete message to one recipient. Every failure (building the
  // message, connecting, TLS, authenticating, sending) throws "failed to
  // send email: ...".
  void Send(const MailContent& mail) const;
  void SendMessage(const std::string& to, const std::string& message) const;

  const SMTPConfig& Config() const { return cfg_; }
  SMTPTransport Transport() const;

 private:
  SMTPConfig cfg_;
  Options options_;
};

}  // namespace tavok::infrastructure::email
