/*
 * Writes the account mails and hands each one to an SMTP server through libcurl. A public sender
 * builds the link and both bodies, Send turns them into one message with BuildMessage, and
 * SendMessage picks the transport and runs a single blocking transfer. The helpers in the unnamed
 * namespace check values before they reach a header or the SMTP command line, and own the libcurl
 * objects. The configuration is fixed by the constructor, which also sets libcurl up, and each
 * send uses a handle and buffers of its own, so sends share no changing state here. A failure
 * leaves as an exception; nothing is retried or queued.
 */
#include "internal/infrastructure/email/smtp_email_service.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::infrastructure::email {

namespace {

using shared::errors::Error;

// ChooseTransport compares the configured port with this one to pick "smtps" over "smtp".
constexpr int kImplicitTLSPort = 465;
// Counts the "=" of a soft break but not the CRLF, so at most 75 characters of content fit on a
// line that is wrapped.
constexpr std::size_t kQPLineLimit = 76;

// libcurl's global set-up must be done before handles are used from several threads. The once flag
// lets any number of services be constructed, at the same time too, with a single call to
// curl_global_init.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header value (address or subject) must stay on its line.
void CheckHeaderValue(std::string_view what, std::string_view value) {
  // The explicit length 3 makes NUL part of the set; built from the plain literal, the view would
  // stop before it and only CR and LF would be found. A CR or LF in a value would end its header
  // line and let the rest be read as another header.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw Error("invalid " + std::string(what) + ": line break in value");
  }
}

// An envelope address goes between "<" and ">" on the SMTP command line.
void CheckAddress(std::string_view what, std::string_view address) {
  // An empty address passes both tests, so a caller that needs one has to check for it, as
  // SendMessage does for the recipient.
  CheckHeaderValue(what, address);
  if (address.find_first_of("<> \t") != std::string_view::npos) {
    throw Error("invalid " + std::string(what) + ": \"" + shared::utils::Echo(address) + "\"");
  }
}

// "Mon, 02 Jan 2006 15:04:05 +0000".
std::string RFC5322Date(shared::Instant t) {
  using namespace std::chrono;
  // Fixed English names keep the header independent of the process locale, which strftime would
  // follow.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so the time of day left for hms is not negative even for an
  // instant before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const weekday wd(day);
  const hh_mm_ss<seconds> hms(floor<seconds>(t - day));
  char buf[64];
  // c_encoding counts from Sunday as 0, which is the order of kDays, while months count from 1,
  // hence the "- 1". The offset is printed as a constant, so t must be in UTC. A date with a
  // four-digit year takes 31 characters.
  std::snprintf(buf, sizeof(buf), "%s, %02u %s %04d %02ld:%02ld:%02ld +0000", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
  return buf;
}

// Takes what follows the last "@" of the sender. With no "@", or with nothing after it,
// "localhost" keeps the Message-ID in the form left@right.
std::string MessageIDDomain(std::string_view from) {
  const std::size_t at = from.rfind('@');
  if (at == std::string_view::npos || at + 1 >= from.size()) return "localhost";
  return std::string(from.substr(at + 1));
}

// An IPv6 literal needs brackets in a URL, or its colons would run into the one before the port:
// "::1" becomes "[::1]". A host already in brackets, or without a colon, is returned unchanged.
std::string HostForURL(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// With these deleters the handle and the recipient list are released on every way out of
// SendMessage, including a throw from SetOpt.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The part of the message libcurl has not taken yet. It is only a view, so the message string must
// outlive the transfer.
struct Upload {
  std::string_view rest;
};

// Read callback: copies as much as fits and moves the view forward; returning 0 tells libcurl that
// the upload is complete. With a 16384-byte buffer, a message of 40000 bytes goes out as 16384,
// 16384 and 7232, then 0.
std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t len = std::min(size * n, u->rest.size());
  std::memcpy(buffer, u->rest.data(), len);
  u->rest.remove_prefix(len);
  return len;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects. Numeric options need a long, which is why callers write 1L or cast; a plain int could
// be misread.
template <typename T>
void SetOpt(CURL* h, CURLoption opt, T value) {
  if (CURLcode rc = curl_easy_setopt(h, opt, value); rc != CURLE_OK) {
    throw Error(std::string("failed to configure SMTP client: ") + curl_easy_strerror(rc));
  }
}

// The two alternatives of each account mail. Texts use "\n"; the message
// builder writes CRLF.
struct Bodies {
  std::string Text;
  std::string HTML;
};

// Only the title is escaped here. The inner part is inserted as markup, so callers must escape any
// value they put into it, as ButtonLink and CopyableLink do with the link.
std::string HTMLPage(std::string_view title, std::string_view inner) {
  std::string out;
  out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>";
  out += shared::utils::HTMLEscape(title);
  out += "</title>\n</head>\n";
  out += "<body style=\"font-family: Arial, sans-serif; line-height: 1.6; color: #333333;\">\n";
  out += "<div style=\"max-width: 600px; margin: 0 auto; padding: 20px;\">\n";
  out += inner;
  out += "</div>\n</body>\n</html>\n";
  return out;
}

// Escaping the link keeps a quote in it from closing the href attribute, and the browser turns the
// escapes back into the original characters.
std::string ButtonLink(const std::string& link, std::string_view label) {
  return "<p><a href=\"" + shared::utils::HTMLEscape(link) +
         "\" style=\"display: inline-block; padding: 12px 24px; background-color: #4f46e5; color: #ffffff; "
         "text-decoration: none; border-radius: 4px;\">" +
         shared::utils::HTMLEscape(label) + "</a></p>\n";
}

// Shows the same address as text for mail programs that do not follow the button; word-break lets
// a long token wrap.
std::string CopyableLink(const std::string& link) {
  return "<p>Or copy and paste this link into your browser:</p>\n<p style=\"word-break: break-all;\">" +
         shared::utils::HTMLEscape(link) + "</p>\n";
}

// The wording stands twice, in plain text and in HTML, so a change such as the stated 24 hours has
// to be made in both. The plain text takes the link unescaped, since nothing decodes it there.
Bodies VerificationBodies(const std::string& link) {
  Bodies b;
  b.Text =
      "Welcome to Tavok!\n\n"
      "Thank you for signing up. Please verify your email address by opening the link below:\n\n" +
      link +
      "\n\n"
      "This link will expire in 24 hours.\n\n"
      "If you didn't create an account, you can safely ignore this email.\n";
  b.HTML = HTMLPage("Verify Your Email Address",
                    "<h2>Welcome to Tavok!</h2>\n"
                    "<p>Thank you for signing up. Please verify your email address by clicking the button "
                    "below:</p>\n" +
                        ButtonLink(link, "Verify Email Address") + CopyableLink(link) +
                        "<p>This link will expire in 24 hours.</p>\n"
                        "<p>If you didn't create an account, you can safely ignore this email.</p>\n");
  return b;
}

// Built like VerificationBodies, with the 30 minutes likewise stated in both alternatives.
Bodies PasswordResetBodies(const std::string& link) {
  Bodies b;
  b.Text =
      "Password Reset Request\n\n"
      "We received a request to reset your password. Open the link below to choose a new one:\n\n" +
      link +
      "\n\n"
      "This link will expire in 30 minutes.\n\n"
      "If you didn't request a password reset, you can safely ignore this email. "
      "Your password will remain unchanged.\n";
  b.HTML = HTMLPage("Reset Your Password",
                    "<h2>Password Reset Request</h2>\n"
                    "<p>We received a request to reset your password. Click the button below to choose a new "
                    "one:</p>\n" +
                        ButtonLink(link, "Reset Password") + CopyableLink(link) +
                        "<p>This link will expire in 30 minutes.</p>\n"
                        "<p>If you didn't request a password reset, you can safely ignore this email. "
                        "Your password will remain unchanged.</p>\n");
  return b;
}

Bodies PasswordChangedBodies() {
  Bodies b;
  b.Text =
      "Password Changed\n\n"
      "Your password has been successfully changed.\n\n"
      "If you didn't make this change, please contact support immediately.\n";
  b.HTML = HTMLPage("Password Changed Successfully",
                    "<h2>Password Changed</h2>\n"
                    "<p>Your password has been successfully changed.</p>\n"
                    "<p>If you didn't make this change, please contact support immediately.</p>\n");
  return b;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // inet_pton does not accept brackets, so "[::1]" is reduced to "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h = ::tavok::shared::utils::ToLowerASCII(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

SMTPTransport ChooseTransport(const SMTPConfig& cfg, bool host_is_loopback) {
  SMTPTransport t;
  t.Authenticate = !cfg.Username.empty();
  // The port is always written out, so libcurl's default for the scheme does not come into play.
  // Host "::1" with port 2525 gives "[::1]:2525".
  const std::string authority = HostForURL(cfg.Host) + ":" + std::to_string(cfg.Port);
  if (cfg.Port == kImplicitTLSPort) {
    t.URL = "smtps://" + authority;
    t.TLS = TLSMode::Implicit;
  } else {
    t.URL = "smtp://" + authority;
    // Loopback matters only when there is a login to protect: without a user name the mode is
    // Opportunistic for every host.
    t.TLS = t.Authenticate && !host_is_loopback ? TLSMode::Required : TLSMode::Opportunistic;
  }
  return t;
}

// Works line by line on the input and piece by piece within a line. A piece is one plain character
// or one whole "=XX" escape, so a soft break cannot split an escape. Bytes are encoded one at a
// time: "é" in UTF-8 becomes "=C3=A9".
std::string QuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t line_len = 0;
  const auto emit = [&](std::string_view piece) {
    // Keep a soft break's "=" inside the limit.
    if (line_len + piece.size() > kQPLineLimit - 1) {
      out += "=\r\n";
      line_len = 0;
    }
    out += piece;
    line_len += piece.size();
  };
  const auto escaped = [](unsigned char c) { return std::string{'=', kHex[c >> 4], kHex[c & 0xF]}; };

  std::size_t i = 0;
  // The "<=" lets empty text, and the empty rest after a final newline, pass through once; the
  // break below then ends the loop without adding a CRLF. "a\n" gives "a", CRLF and nothing more.
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find('\n', i), text.size());
    std::string_view line = text.substr(i, end - i);
    // Input with CRLF line ends gives the same output as input with "\n"; a CR elsewhere in the
    // line is written as "=0D".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (std::size_t k = 0; k < line.size(); ++k) {
      const auto c = static_cast<unsigned char>(line[k]);
      const bool last = k + 1 == line.size();
      // A space or tab at the end of a line is escaped, because mail servers may strip trailing
      // blanks: "a " becomes "a=20". Elsewhere in the line it stays as it is. "=" is escaped since
      // it starts an escape.
      const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
      std::string piece = plain ? std::string(1, static_cast<char>(c)) : escaped(c);
      // A line must not start with "." however it was wrapped, so that no
      // transport ever reads it as the end of the data.
      if (c == '.' && (line_len == 0 || line_len + 1 > kQPLineLimit - 1)) piece = escaped(c);
      emit(piece);
    }
    if (end >= text.size()) break;
    out += "\r\n";
    line_len = 0;
    i = end + 1;
  }
  return out;
}

std::string BuildMessage(const MailContent& mail, shared::Instant date) {
  // All three values go straight into header lines, so they are checked before any text is put
  // together.
  CheckAddress("sender address", mail.From);
  CheckAddress("recipient address", mail.To);
  CheckHeaderValue("subject", mail.Subject);

  const std::string boundary = "tavok-" + shared::utils::RandomHex(16);
  const std::string message_id = "<" + shared::utils::RandomHex(16) + "@" + MessageIDDomain(mail.From) + ">";

  std::string m;
  m += "From: " + mail.From + "\r\n";
  m += "To: " + mail.To + "\r\n";
  m += "Subject: " + mail.Subject + "\r\n";
  m += "Date: " + RFC5322Date(date) + "\r\n";
  m += "Message-ID: " + message_id + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  m += "\r\n";
  // Appends one body part. The empty line ends the part's headers, and the CRLF after the body
  // belongs to the next delimiter, which must start on a line of its own.
  const auto part = [&](std::string_view type, std::string_view body) {
    m += "--" + boundary + "\r\n";
    m += "Content-Type: " + std::string(type) + "; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: quoted-printable\r\n";
    m += "\r\n";
    m += QuotedPrintable(body);
    m += "\r\n";
  };
  // The order carries meaning: in multipart/alternative the last part a reader can show is the
  // preferred one, so HTML comes after plain text.
  part("text/plain", mail.Text);
  part("text/html", mail.HTML);
  // The two closing dashes mark the end of the last part.
  m += "--" + boundary + "--\r\n";
  return m;
}

SMTPEmailService::SMTPEmailService(SMTPConfig cfg) : SMTPEmailService(std::move(cfg), Options{}) {}

SMTPEmailService::SMTPEmailService(SMTPConfig cfg, Options options)
    : cfg_(std::move(cfg)), options_(std::move(options)) {
  // Transport calls this function without testing it, and calling an empty std::function throws,
  // so the default must be in place once construction ends.
  if (!options_.IsLoopback) options_.IsLoopback = IsLoopbackHost;
  GlobalInit();
}

std::shared_ptr<SMTPEmailService> SMTPEmailService::NewSMTPEmailService(const shared::config::EmailConfig& cfg,
                                                                        std::string base_url) {
  // The link paths begin with "/", so a slash left here would be doubled.
  if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  SMTPConfig c;
  c.Host = cfg.SMTPHost;
  c.Port = static_cast<int>(cfg.SMTPPort);
  c.Username = cfg.SMTPUser;
  c.Password = cfg.SMTPPassword;
  c.FromAddress = cfg.FromAddress;
  c.FromName = cfg.FromName;
  c.BaseURL = std::move(base_url);
  return std::make_shared<SMTPEmailService>(std::move(c));
}

SMTPTransport SMTPEmailService::Transport() const { return ChooseTransport(cfg_, options_.IsLoopback(cfg_.Host)); }

void SMTPEmailService::SendVerificationEmail(const std::string& to, const std::string& token) {
  const Bodies b = VerificationBodies(cfg_.BaseURL + "/auth/verify-email?token=" + token);
  Send({cfg_.FromAddress, to, "Verify Your Email Address", b.Text, b.HTML});
}

void SMTPEmailService::SendPasswordResetEmail(const std::string& to, const std::string& token) {
  const Bodies b = PasswordResetBodies(cfg_.BaseURL + "/auth/reset-password?token=" + token);
  Send({cfg_.FromAddress, to, "Reset Your Password", b.Text, b.HTML});
}

void SMTPEmailService::SendPasswordChangedEmail(const std::string& to) {
  const Bodies b = PasswordChangedBodies();
  Send({cfg_.FromAddress, to, "Password Changed Successfully", b.Text, b.HTML});
}

// SendMessage is called outside the try block because it adds "failed to send email" itself;
// inside, the prefix would appear twice.
void SMTPEmailService::Send(const MailContent& mail) const {
  std::string message;
  try {
    message = BuildMessage(mail, shared::biztime::NowUTC());
  } catch (const std::exception&) {
    shared::errors::Wrap("failed to send email");
  }
  SendMessage(mail.To, message);
}

void SMTPEmailService::SendMessage(const std::string& to, const std::string& message) const {
  try {
    // Checked again because SendMessage is public and can be called with a message BuildMessage
    // did not make. The envelope sender is the configured address, whatever From the message
    // carries.
    CheckAddress("sender address", cfg_.FromAddress);
    CheckAddress("recipient address", to);
    if (to.empty()) throw Error("invalid recipient address: empty");
    const SMTPTransport transport = Transport();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error("out of memory");
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    // libcurl keeps the pointer to this list instead of copying it, so the list must live until
    // the transfer is over. The same goes for errbuf and upload.
    std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, ("<" + to + ">").c_str()));
    if (!rcpt) throw Error("out of memory");
    const std::string from = "<" + cfg_.FromAddress + ">";
    Upload upload{message};

    SetOpt(h, CURLOPT_URL, transport.URL.c_str());
    SetOpt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs, which would not work in a program with
    // several threads.
    SetOpt(h, CURLOPT_NOSIGNAL, 1L);
    SetOpt(h, CURLOPT_ERRORBUFFER, errbuf);
    // libcurl reads 0 specially: here as its own default connect time-out, and for the whole
    // transfer below as no limit.
    SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
    SetOpt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
    // One connection per mail: nothing is kept for a later send.
    SetOpt(h, CURLOPT_FORBID_REUSE, 1L);
    // Both checks apply in every TLS mode. With Opportunistic, a server that accepts STARTTLS but
    // shows a bad certificate makes the send fail; there is no return to plain text.
    SetOpt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOpt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    switch (transport.TLS) {
      case TLSMode::Implicit:
      case TLSMode::Required:
        // With "smtps" the connection is already encrypted; with "smtp" this makes the transfer
        // fail when STARTTLS is not available.
        SetOpt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        break;
      case TLSMode::Opportunistic:
        SetOpt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        break;
    }
    if (transport.Authenticate) {
      SetOpt(h, CURLOPT_USERNAME, cfg_.Username.c_str());
      SetOpt(h, CURLOPT_PASSWORD, cfg_.Password.c_str());
    }
    SetOpt(h, CURLOPT_MAIL_FROM, from.c_str());
    SetOpt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    // libcurl escapes lines that start with "." and ends the data itself.
    SetOpt(h, CURLOPT_UPLOAD, 1L);
    SetOpt(h, CURLOPT_READFUNCTION, &ReadUpload);
    SetOpt(h, CURLOPT_READDATA, &upload);

    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      // errbuf usually holds the more precise reason. It starts out zeroed, so an untouched buffer
      // is recognised and the general text for the code is used instead.
      throw Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
  } catch (const std::exception&) {
    shared::errors::Wrap("failed to send email");
  }
}

}  // namespace tavok::infrastructure::email
