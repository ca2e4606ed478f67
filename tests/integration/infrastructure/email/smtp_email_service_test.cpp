// The account mails through a recording SMTP server on 127.0.0.1: what the
// three mails say and link to, when the client logs in, and when it refuses
// to send without TLS.
#include "internal/infrastructure/email/smtp_email_service.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/smtp_sink.hpp"

namespace tavok::infrastructure::email {
namespace {

using testing::ParseMail;
using testing::SmtpSink;
using testing::SmtpSinkOptions;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using ::tavok::testing::ClosedPort;
using ::tavok::testing::ErrorText;

// The defaults leave the user name empty, which the login test below shows to mean no AUTH at all.
// Only the port is read from the sink, so the caller must keep the sink alive until the mail has
// gone out.
SMTPConfig ConfigFor(const SmtpSink& sink, std::string user = "", std::string password = "") {
  SMTPConfig c;
  c.Host = "127.0.0.1";
  c.Port = sink.Port();
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.FromAddress = "noreply@tavok.example";
  c.FromName = "Tavok";
  c.BaseURL = "http://localhost:8080";
  return c;
}

SMTPEmailService::Options AsRemoteHost() {
  SMTPEmailService::Options o;
  o.IsLoopback = [](std::string_view) { return false; };
  return o;
}

TEST(SMTPEmailServiceTest, TheThreeAccountMails) {
  SmtpSink sink;
  shared::config::EmailConfig e;
  e.SMTPHost = "127.0.0.1";
  e.SMTPPort = sink.Port();
  e.FromAddress = "noreply@tavok.example";
  e.FromName = "Tavok Team";
  // The public address as configured, with a trailing slash.
  const auto svc = SMTPEmailService::NewSMTPEmailService(e, "http://localhost:8080/");

  // The send functions capture the service by reference and run only in the loop below, one mail
  // per case.
  struct Case {
    const char* name;
    std::function<void()> send;
    const char* subject;
    std::string link;  // empty: the mail carries none
    std::vector<std::string> sentences;
  } cases[] = {
      {"verification",
       [&] { svc->SendVerificationEmail("new@example.com", kToken); },
       "Verify Your Email Address",
       std::string("http://localhost:8080/auth/verify-email?token=") + kToken,
       {"Welcome to Tavok!", "This link will expire in 24 hours.", "Verify Email Address",
        "If you didn't create an account"}},
      {"password reset",
       [&] { svc->SendPasswordResetEmail("new@example.com", kToken); },
       "Reset Your Password",
       std::string("http://localhost:8080/auth/reset-password?token=") + kToken,
       {"Password Reset Request", "This link will expire in 30 minutes.", "Reset Password",
        "Your password will remain unchanged."}},
      {"password changed",
       [&] { svc->SendPasswordChangedEmail("new@example.com"); },
       "Password Changed Successfully",
       "",
       {"Password Changed", "Your password has been successfully changed.",
        "If you didn't make this change, please contact support immediately."}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    c.send();
    const auto messages = sink.Messages();
    // One sink serves all cases and keeps the earlier mails, so the third case (i = 2) expects 3.
    // The ASSERT also stops the test before back() could be called on an empty list.
    ASSERT_EQ(messages.size(), i + 1);
    const auto& m = messages.back();
    EXPECT_EQ(m.mail_from, "noreply@tavok.example");
    EXPECT_EQ(m.rcpt_to, std::vector<std::string>{"new@example.com"});
    EXPECT_FALSE(m.auth.has_value());

    const auto mail = ParseMail(m.data);
    EXPECT_EQ(mail.headers.at("subject"), c.subject);
    // The configured display name "Tavok Team" is not part of the header; the bare address is
    // expected.
    EXPECT_EQ(mail.headers.at("from"), "noreply@tavok.example");
    EXPECT_EQ(mail.headers.at("to"), "new@example.com");
    EXPECT_TRUE(mail.headers.count("date"));
    EXPECT_TRUE(mail.headers.count("message-id"));
    ASSERT_EQ(mail.parts.size(), 2u);
    // Searching with rfind at position 0 is a prefix test, so parameters after the media type do
    // not matter. The plain text part must come first and the HTML part second, since both are
    // picked by index below.
    EXPECT_EQ(mail.parts[0].headers.at("content-type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(mail.parts[1].headers.at("content-type").rfind("text/html", 0), 0u);
    const std::string& text = mail.parts[0].body;
    const std::string& html = mail.parts[1].body;
    for (const auto& s : c.sentences) {
      // These two are the labels of the HTML links. The plain text part is not required to contain
      // them, while every other sentence must be in both parts.
      if (s != "Verify Email Address" && s != "Reset Password") {
        EXPECT_NE(text.find(s), std::string::npos) << s;
      }
      EXPECT_NE(html.find(s), std::string::npos) << s;
    }
    if (c.link.empty()) {
      EXPECT_EQ(testing::FindLink(text, "http"), "");
      EXPECT_EQ(html.find("href"), std::string::npos);
    } else {
      EXPECT_EQ(testing::FindLink(text, "http://"), c.link);
      EXPECT_NE(html.find("href=\"" + c.link + "\""), std::string::npos) << html;
      // The HTML carries the link twice: as the href, and again as text after the closing tag for
      // readers who copy it. Cutting at the first "</a>" makes sure that the second one is found.
      // Without that tag, substr throws and the test fails.
      EXPECT_EQ(testing::FindLink(html.substr(html.find("</a>")), "http://"), c.link) << "link to copy";
    }
    // Appending "/auth/..." to a base URL that still ended in a slash would give "8080//auth", so
    // the configured trailing slash must be gone.
    EXPECT_EQ(m.data.find("8080//"), std::string::npos);
  }
}

TEST(SMTPEmailServiceTest, InterpolatedTextIsEscapedInTheHTMLPart) {
  SmtpSink sink;
  SMTPConfig cfg = ConfigFor(sink);
  // The base URL and the token both contain characters that are special in HTML, so each of the
  // two inputs has to be escaped.
  cfg.BaseURL = "https://tavok.example/app?x=1&y=\"2\"";
  SMTPEmailService(cfg).SendPasswordResetEmail("a@example.com", "<b>t&k</b>");
  const auto mail = ParseMail(sink.Messages().at(0).data);
  const std::string& html = mail.parts.at(1).body;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  // Traced through: & becomes &amp;, the quote becomes &#34; and <b> becomes &lt;b&gt;. An
  // unescaped quote would end the href attribute early.
  EXPECT_NE(html.find("href=\"https://tavok.example/app?x=1&amp;y=&#34;2&#34;/auth/"
                      "reset-password?token=&lt;b&gt;t&amp;k&lt;/b&gt;\""),
            std::string::npos)
      << html;
  // The plain text part has no markup, so the token has to stay as it was; escaping it there would
  // break the link.
  EXPECT_NE(mail.parts.at(0).body.find("token=<b>t&k</b>"), std::string::npos);
}

TEST(SMTPEmailServiceTest, LogsInOnlyWhenAUserNameIsSet) {
  SmtpSinkOptions offers_auth;
  offers_auth.advertise_auth = true;
  {
    SmtpSink sink(offers_auth);
    // A password without a user name does not trigger a login, even though this server offers one.
    SMTPEmailService(ConfigFor(sink, "", "ignored-password")).SendPasswordChangedEmail("a@example.com");
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_FALSE(sink.Messages()[0].auth.has_value());
    EXPECT_FALSE(sink.SawCommand("AUTH"));
  }
  {
    SmtpSink sink(offers_auth);
    SMTPEmailService(ConfigFor(sink, "mailer", "s3cret pass")).SendPasswordChangedEmail("a@example.com");
    ASSERT_EQ(sink.Messages().size(), 1u);
    ASSERT_TRUE(sink.Messages()[0].auth.has_value());
    EXPECT_EQ(sink.Messages()[0].auth->username, "mailer");
    EXPECT_EQ(sink.Messages()[0].auth->password, "s3cret pass");
  }
  {
    // A server that offers no authentication gets the mail without it.
    SmtpSink sink;
    SMTPEmailService(ConfigFor(sink, "mailer", "pw")).SendPasswordChangedEmail("a@example.com");
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_FALSE(sink.SawCommand("AUTH"));
  }
}

TEST(SMTPEmailServiceTest, OnLoopbackSTARTTLSIsUsedWhenOfferedButNotRequired) {
  SmtpSinkOptions refuses;
  refuses.advertise_auth = true;
  refuses.advertise_starttls = true;
  // The server offers STARTTLS but answers it with a refusal. On loopback the client carries on in
  // clear and still logs in, which the last check of this block confirms.
  refuses.starttls_reply = 454;
  SmtpSink sink(refuses);
  SMTPEmailService(ConfigFor(sink, "mailer", "pw")).SendPasswordChangedEmail("a@example.com");
  EXPECT_TRUE(sink.SawCommand("STARTTLS"));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_TRUE(sink.Messages()[0].auth.has_value());

  // Offered and accepted: the client goes into TLS, which this server cannot
  // speak, and nothing is sent in clear afterwards.
  SmtpSinkOptions accepts;
  accepts.advertise_starttls = true;
  accepts.starttls_reply = 220;
  SmtpSink tls_sink(accepts);
  const std::string text =
      ErrorText([&] { SMTPEmailService(ConfigFor(tls_sink)).SendPasswordChangedEmail("a@example.com"); });
  EXPECT_EQ(text.rfind("failed to send email: ", 0), 0u) << text;
  EXPECT_TRUE(tls_sink.SawCommand("STARTTLS"));
  // After the 220 reply the handshake fails. Falling back to a clear connection at that point
  // would show up here as a MAIL command.
  EXPECT_FALSE(tls_sink.SawCommand("MAIL"));
}

TEST(SMTPEmailServiceTest, APasswordNeverTravelsInClearToARemoteHost) {
  struct Case {
    const char* name;
    // The options are filled by position, so reordering the fields of SmtpSinkOptions would
    // silently change what these cases test.
    SmtpSinkOptions sink;
  } cases[] = {
      {"no STARTTLS offered", {true, false, 454, false}},
      {"STARTTLS refused", {true, true, 454, false}},
      {"STARTTLS accepted but no TLS", {true, true, 220, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSink sink(c.sink);
    SMTPEmailService svc(ConfigFor(sink, "mailer", "pw"), AsRemoteHost());
    const std::string text = ErrorText([&] { svc.SendPasswordResetEmail("a@example.com", kToken); });
    EXPECT_EQ(text.rfind("failed to send email: ", 0), 0u) << text;
    // Both halves matter: the password is not sent, and the mail is not sent without a login
    // either. The whole delivery fails.
    EXPECT_FALSE(sink.SawCommand("AUTH"));
    EXPECT_FALSE(sink.SawCommand("MAIL"));
    EXPECT_TRUE(sink.Messages().empty());
  }

  // Without a user name there is no password to protect.
  SmtpSink plain;
  SMTPEmailService(ConfigFor(plain), AsRemoteHost()).SendPasswordChangedEmail("a@example.com");
  EXPECT_EQ(plain.Messages().size(), 1u);
}

TEST(SMTPEmailServiceTest, OneConnectionPerMail) {
  SmtpSink sink;
  SMTPEmailService svc(ConfigFor(sink));
  svc.SendPasswordChangedEmail("a@example.com");
  svc.SendPasswordChangedEmail("b@example.com");
  int greetings = 0;
  int quits = 0;
  for (const auto& c : sink.Commands()) {
    // Either greeting counts as the start of a session. Two mails over a reused connection would
    // give one greeting and one QUIT instead of two of each.
    if (c.rfind("EHLO", 0) == 0 || c.rfind("HELO", 0) == 0) ++greetings;
    if (c == "QUIT") ++quits;
  }
  EXPECT_EQ(greetings, 2);
  EXPECT_EQ(quits, 2);
  ASSERT_EQ(sink.Messages().size(), 2u);
  EXPECT_EQ(sink.Messages()[1].rcpt_to, std::vector<std::string>{"b@example.com"});
}

TEST(SMTPEmailServiceTest, LinesStartingWithADotArriveIntact) {
  SmtpSink sink;
  // In SMTP a line holding a single dot ends the message, so the client doubles a leading dot and
  // the server removes it again: "." travels as "..", and ".hidden" as "..hidden". The QUIT line
  // checks that message text is not taken for a command.
  const std::string message =
      "From: noreply@tavok.example\r\nTo: a@example.com\r\nSubject: dots\r\n\r\n"
      "first\r\n.\r\n..\r\n.hidden\r\nQUIT\r\nlast\r\n";
  SMTPEmailService(ConfigFor(sink)).SendMessage("a@example.com", message);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].data, message);
}

TEST(SMTPEmailServiceTest, FailuresAreReportedAsFailedToSendEmail) {
  SMTPConfig down;
  down.Host = "127.0.0.1";
  down.Port = ClosedPort();
  down.FromAddress = "noreply@tavok.example";
  down.BaseURL = "http://localhost:8080";
  const std::string text = ErrorText([&] { SMTPEmailService(down).SendPasswordResetEmail("a@example.com", kToken); });
  EXPECT_EQ(text.rfind("failed to send email: ", 0), 0u) << text;
  // Being longer than the prefix means that a cause follows it.
  EXPECT_GT(text.size(), std::string("failed to send email: ").size());

  SmtpSink sink;
  // The line break in the recipient would otherwise start a Bcc header of its own. The address is
  // refused before anything is sent, so the sink has seen no command.
  const std::string injected = ErrorText(
      [&] { SMTPEmailService(ConfigFor(sink)).SendPasswordResetEmail("a@example.com\r\nBcc: b@example.com", kToken); });
  EXPECT_EQ(injected.rfind("failed to send email: invalid recipient address", 0), 0u) << injected;
  EXPECT_TRUE(sink.Commands().empty());
}

}  // namespace
}  // namespace tavok::infrastructure::email
