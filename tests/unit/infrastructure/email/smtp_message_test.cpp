// How a mail is put together and which connection it gets, without a
// server: transport choice per port, user and host, the MIME message as a
// mail reader takes it apart, and quoted-printable text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/infrastructure/email/smtp_email_service.hpp"
#include "internal/shared/config/config.hpp"
#include "tests/support/smtp_sink.hpp"

namespace tavok::infrastructure::email {
namespace {

using namespace std::chrono;

// Turns the mode into a word so that a failed EXPECT_STREQ prints "required" against
// "opportunistic" rather than two numbers. A value outside the enum falls through the switch to
// "?".
const char* ModeName(TLSMode m) {
  switch (m) {
    case TLSMode::Implicit:
      return "implicit";
    case TLSMode::Required:
      return "required";
    case TLSMode::Opportunistic:
      return "opportunistic";
  }
  return "?";
}

// Port 465 gives implicit TLS with or without a user. On the other ports here a user name raises
// the mode from Opportunistic to Required unless the host is loopback: smtp.example.com:587 with
// "u" is Required, localhost:1025 with "u" stays Opportunistic. Login follows from the user name
// alone. An IPv6 host is bracketed in the URL, since its own colons would run into the one before
// the port.
TEST(SMTPTransportTest, PortUserAndHostDecideTLSAndLogin) {
  struct Case {
    const char* host;
    int port;
    const char* user;
    bool loopback;
    const char* url;
    TLSMode tls;
    bool auth;
  } cases[] = {
      {"smtp.example.com", 465, "", false, "smtps://smtp.example.com:465", TLSMode::Implicit, false},
      {"smtp.example.com", 465, "u", false, "smtps://smtp.example.com:465", TLSMode::Implicit, true},
      {"smtp.example.com", 587, "", false, "smtp://smtp.example.com:587", TLSMode::Opportunistic, false},
      {"smtp.example.com", 587, "u", false, "smtp://smtp.example.com:587", TLSMode::Required, true},
      {"smtp.example.com", 25, "u", false, "smtp://smtp.example.com:25", TLSMode::Required, true},
      {"localhost", 1025, "", true, "smtp://localhost:1025", TLSMode::Opportunistic, false},
      {"localhost", 1025, "u", true, "smtp://localhost:1025", TLSMode::Opportunistic, true},
      {"2001:db8::25", 587, "u", false, "smtp://[2001:db8::25]:587", TLSMode::Required, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " user=" + c.user);
    SMTPConfig cfg;
    cfg.Host = c.host;
    cfg.Port = c.port;
    cfg.Username = c.user;
    cfg.Password = "p";
    // The loopback answer comes from the row and not from the host name, so this checks the choice
    // apart from IsLoopbackHost. The password is set on each row, which shows that it does not
    // turn login on by itself.
    const SMTPTransport t = ChooseTransport(cfg, c.loopback);
    EXPECT_EQ(t.URL, c.url);
    EXPECT_STREQ(ModeName(t.TLS), ModeName(c.tls));
    EXPECT_EQ(t.Authenticate, c.auth);
  }
}

TEST(SMTPTransportTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"smtp.example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << "host \"" << c.host << "\"";
  }
}

TEST(SMTPTransportTest, ServiceAsksItsLoopbackDecisionAboutTheConfiguredHost) {
  SMTPConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 2525;
  cfg.Username = "u";
  std::string asked;
  SMTPEmailService::Options o;
  // The callback writes to asked by reference, so asked has to outlive the service. Assigning the
  // view to a string copies the characters, and the later check does not depend on how long the
  // view stays valid.
  o.IsLoopback = [&asked](std::string_view h) {
    asked = h;
    return false;
  };
  EXPECT_EQ(SMTPEmailService(cfg, o).Transport().TLS, TLSMode::Required);
  EXPECT_EQ(asked, "127.0.0.1");
  EXPECT_EQ(SMTPEmailService(cfg).Transport().TLS, TLSMode::Opportunistic);
}

TEST(SMTPEmailServiceFactoryTest, CopiesSettingsAndDropsOneTrailingSlash) {
  shared::config::EmailConfig e;
  e.SMTPHost = "mail.example.com";
  e.SMTPPort = 465;
  e.SMTPUser = "user";
  e.SMTPPassword = "pw";
  e.FromAddress = "noreply@example.com";
  e.FromName = "Tavok";
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {{"https://tavok.example", "https://tavok.example"},
               {"https://tavok.example/", "https://tavok.example"},
               {"https://tavok.example//", "https://tavok.example/"},
               {"", ""}};
  for (const auto& c : cases) {
    const auto svc = SMTPEmailService::NewSMTPEmailService(e, c.base);
    EXPECT_EQ(svc->Config().BaseURL, c.want) << "base \"" << c.base << "\"";
    EXPECT_EQ(svc->Config().Host, "mail.example.com");
    EXPECT_EQ(svc->Config().Port, 465);
    EXPECT_EQ(svc->Config().Username, "user");
    EXPECT_EQ(svc->Config().Password, "pw");
    EXPECT_EQ(svc->Config().FromAddress, "noreply@example.com");
    EXPECT_EQ(svc->Config().FromName, "Tavok");
    EXPECT_EQ(svc->Transport().TLS, TLSMode::Implicit);
  }
}

// Each text is checked twice: decoded, it must give the input back, and line by line, the encoded
// form must be fit to send.
TEST(QuotedPrintableTest, RoundTripsWithinTheLineLimit) {
  const std::string long_line(200, 'a');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", "Hello\nWorld"},
      {"equals and tabs", "a=b\tc"},
      {"trailing blanks", "space at end \ntab at end\t\nend"},
      {"utf-8", "Grüße, 世界 — ok"},
      {"long line", long_line},
      {"long link",
       "http://localhost:8080/auth/reset-password?token=" + std::string(64, 'f') + "&x=" + std::string(40, '9')},
      {"leading dots", ".\n..\n.hidden\nx\n." + std::string(74, 'b') + "." + std::string(80, 'c')},
      {"dot at a wrap", std::string(74, 'x') + "." + std::string(74, 'y') + "." + std::string(10, 'z')},
      {"empty", ""},
      {"trailing newline", "line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string qp = QuotedPrintable(c.text);
    std::string want;
    // The encoder turns a newline into CRLF, so the expected text does too: "line\n" must decode
    // to "line\r\n". Other characters are copied byte by byte, which leaves UTF-8 sequences whole.
    for (char ch : c.text) want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(testing::DecodeQuotedPrintable(qp), want);
    std::size_t start = 0;
    // The comparison is <= so that an empty result, or the empty line after a final CRLF, is still
    // visited; find and substr both accept a position equal to the size. After the last line start
    // becomes size + 2 and the loop ends.
    while (start <= qp.size()) {
      std::size_t end = qp.find("\r\n", start);
      if (end == std::string::npos) end = qp.size();
      const std::string line = qp.substr(start, end - start);
      // The "=" of a soft line break counts towards the 76 characters; the CRLF, which is cut off
      // here, does not.
      EXPECT_LE(line.size(), 76u) << line;
      // SMTP gives a dot at the start of a line a meaning of its own, and a line with only a dot
      // ends the message. The rule also covers lines that begin at a wrap, which is why some texts
      // put dots near the 76th column.
      EXPECT_FALSE(!line.empty() && line.front() == '.') << "line starts with a dot: " << line;
      // Mail relays may strip blanks at the end of a line, so the encoder has to escape them.
      EXPECT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << "trailing blank: " << line;
      // Reading the bytes as unsigned makes a stray UTF-8 byte show as its real value, for example
      // 195 for the first byte of "ü", and not as a negative number.
      for (unsigned char ch : line) EXPECT_TRUE((ch >= 32 && ch < 127) || ch == '\t') << "raw byte " << int(ch);
      start = end + 2;
    }
  }
}

TEST(BuildMessageTest, HeadersAndTwoAlternativesInOrder) {
  // The half second has no place in a mail date and must be dropped, not rounded up: the header
  // reads 07:08:09.
  const shared::Instant date = sys_days(2024y / March / 5) + 7h + 8min + 9s + 500ms;
  MailContent m{"noreply@tavok.example", "user@example.com", "Reset Your Password", "plain ünïcode\nline 2",
                "<p>html</p>"};
  const std::string raw = BuildMessage(m, date);

  // CRLF everywhere, no bare LF or CR.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') {
      // Testing i > 0 first keeps i - 1 from wrapping around when the message starts with a line
      // feed.
      ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
    }
    if (raw[i] == '\r') {
      ASSERT_TRUE(i + 1 < raw.size() && raw[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  const testing::ParsedMail mail = testing::ParseMail(raw);
  EXPECT_EQ(mail.headers.at("from"), "noreply@tavok.example");
  EXPECT_EQ(mail.headers.at("to"), "user@example.com");
  EXPECT_EQ(mail.headers.at("subject"), "Reset Your Password");
  EXPECT_EQ(mail.headers.at("date"), "Tue, 05 Mar 2024 07:08:09 +0000");
  EXPECT_EQ(mail.headers.at("mime-version"), "1.0");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // boundary after it differs from mail to mail.
  EXPECT_EQ(mail.headers.at("content-type").rfind("multipart/alternative; boundary=", 0), 0u);
  const std::string& id = mail.headers.at("message-id");
  EXPECT_EQ(id.front(), '<');
  // The id ends in the sender's domain; the recipient's would be example.com.
  EXPECT_NE(id.find("@tavok.example>"), std::string::npos) << id;

  // Order matters in multipart/alternative: a reader shows the last part it can handle, so plain
  // text comes first and HTML second. The assertion also guards the indexing below.
  ASSERT_EQ(mail.parts.size(), 2u);
  EXPECT_EQ(mail.parts[0].headers.at("content-type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(mail.parts[0].body, "plain ünïcode\r\nline 2");
  EXPECT_EQ(mail.parts[1].headers.at("content-type"), "text/html; charset=UTF-8");
  EXPECT_EQ(mail.parts[1].body, "<p>html</p>");

  // Two messages never share a boundary or a Message-ID.
  const testing::ParsedMail other = testing::ParseMail(BuildMessage(m, date));
  EXPECT_NE(other.headers.at("message-id"), id);
  // The boundary is part of this header. Content and date are the same in both calls, so neither
  // value may be derived from those alone.
  EXPECT_NE(other.headers.at("content-type"), mail.headers.at("content-type"));
}

// A CR or LF inside an address or subject would end the header line, and what follows would be
// read as a header of its own; a ">" would close the address early. BuildMessage must throw on
// such values and not strip them.
TEST(BuildMessageTest, RefusesValuesThatWouldAddHeaderLines) {
  struct Case {
    const char* name;
    MailContent mail;
  } cases[] = {
      {"recipient with CRLF", {"a@x", "victim@x\r\nBcc: other@x", "S", "t", "h"}},
      {"recipient with LF", {"a@x", "victim@x\nBcc: other@x", "S", "t", "h"}},
      {"recipient with angle bracket", {"a@x", "victim@x> <other@x", "S", "t", "h"}},
      {"sender with CR", {"a@x\rX: y", "b@x", "S", "t", "h"}},
      {"subject with LF", {"a@x", "b@x", "S\nX-Injected: 1", "t", "h"}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(BuildMessage(c.mail, shared::Instant{}), std::exception) << c.name;
  }
}

}  // namespace
}  // namespace tavok::infrastructure::email
