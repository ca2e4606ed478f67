// Forgotten passwords and e-mail verification through a real socket, the
// real route table and store, with the mail going over SMTP to a loopback
// sink.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/strings.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/smtp_sink.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono_literals;

// The whole body is compared byte for byte, so a registered and an unknown address must draw the
// same text as well as the same status.
constexpr const char* kForgotAnswer =
    R"({"success":true,"message":"if the email exists, a password reset link has been sent"})";

// One mail as a reader sees it.
struct Mail {
  // The recipients of the SMTP envelope, kept apart from the To header below so that a test can
  // check each of them against the expected address.
  std::vector<std::string> rcpt_to;
  std::string to, subject, text;
};

// Fixture that points the application's own SMTP service at a loopback sink. Tests drive the HTTP
// routes, then read the mail the sink caught and feed the token from its link back into the API,
// as a user following the link would.
class MailFlowHTTPTest : public UserAPITest {
 protected:
  void Configure() override {
    overrides_.Users.Email = nullptr;  // the SMTP service from the configuration
    cfg_.Email.SMTPHost = "127.0.0.1";
    cfg_.Email.SMTPPort = sink_.Port();
    cfg_.Email.FromAddress = "noreply@tavok.test";
  }

  // Filters by exact subject and keeps the order in which the sink lists its messages. The filter
  // matters because registration mails a verification link too, which would otherwise upset the
  // counts of reset mails.
  std::vector<Mail> Mails(std::string_view subject) const {
    std::vector<Mail> out;
    for (const auto& m : sink_.Messages()) {
      const ParsedMail parsed = ParseMail(m.data);
      if (parsed.headers.at("subject") != subject) continue;
      // A multipart mail is represented by its first part alone; a mail without parts by its whole
      // body.
      out.push_back(Mail{m.rcpt_to, parsed.headers.at("to"), parsed.headers.at("subject"),
                         parsed.parts.empty() ? parsed.body : parsed.parts[0].body});
    }
    return out;
  }

  // The token of the link in the newest mail with that subject.
  std::string LinkToken(std::string_view subject, std::string_view path) const {
    const auto mails = Mails(subject);
    // No matching mail and no matching link both give an empty string, which the callers' check
    // for 64 characters turns into a test failure.
    if (mails.empty()) return {};
    // The prefix holds base URL, path and parameter name, so a link to another host or page yields
    // no token.
    const std::string prefix = cfg_.Server.GetBaseURL() + std::string(path) + "?token=";
    const std::string link = FindLink(mails.back().text, prefix);
    return link.empty() ? std::string() : link.substr(prefix.size());
  }

  HttpResponse Forgot(const std::string& email) {
    return Call("POST", "/auth/forgot-password", nlohmann::json{{"email", email}}.dump());
  }
  HttpResponse Reset(const std::string& token, const std::string& password) {
    return Call("POST", "/auth/reset-password", nlohmann::json{{"token", token}, {"password", password}}.dump());
  }

  // A member, so it exists before a test's set-up begins and Configure can ask it for its port.
  SmtpSink sink_;
};

TEST_F(MailFlowHTTPTest, ForgottenPasswordLinkWorksOnceAndEndsEverySession) {
  const std::string ada = UniqueEmail("ada");
  const SignedIn before = NewAccount(ada, "Ada Lovelace");
  ASSERT_FALSE(before.refresh.empty());

  // Typed in another letter case: the lookup finds the account, the link
  // goes to the address stored on it.
  std::string typed = ada;
  // Upper-cases characters 0, 2, 4 and so on, so "ada" becomes "AdA"; digits and punctuation stay
  // as they are.
  for (std::size_t i = 0; i < typed.size(); i += 2) typed[i] = static_cast<char>(std::toupper(typed[i]));
  auto forgot = Forgot(typed);
  ASSERT_EQ(forgot.status, 200) << forgot.body;
  EXPECT_EQ(forgot.body, kForgotAnswer);
  // The sink is read straight after the answer, without polling, so this relies on the mail being
  // delivered before the request is answered.
  const auto resets = Mails("Reset Your Password");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].rcpt_to, std::vector<std::string>{ada});
  EXPECT_EQ(resets[0].to, ada);
  const std::string token = LinkToken("Reset Your Password", "/auth/reset-password");
  ASSERT_EQ(token.size(), 64u) << resets[0].text;

  auto reset = Reset(token, "Fresh12345");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, R"({"success":true,"message":"password reset successfully"})");

  // A different password is sent here, so that the login with Fresh12345 further down also shows
  // that the refused second use changed nothing.
  auto again = Reset(token, "Other12345");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, Refusal("invalid or expired reset token"));

  // This refresh token was issued before the reset, and nothing but the reset has happened to the
  // session since.
  auto stale = Call("POST", "/auth/refresh", {}, {{"Cookie", "refresh_token=" + before.refresh}});
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, Refusal("invalid or expired refresh token"));

  EXPECT_EQ(Login(ada).response.status, 401) << "the old password is gone";
  EXPECT_EQ(Login(ada, "Fresh12345").response.status, 200);
  // One notice for two reset attempts: the refused one must not send another.
  const auto notices = Mails("Password Changed Successfully");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rcpt_to, std::vector<std::string>{ada});
}

// The wait is per address however it is typed, and the same whether or
// not an account has the address: the answer tells nothing.
TEST_F(MailFlowHTTPTest, ADeepBodyIsRefusedAsMalformedBeforeAnyValueIsBuilt) {
  // Well-formed, a megabyte, half a million levels deep; no account needed.
  const auto deep = Call("POST", "/auth/reset-password", std::string(1 << 19, '[') + std::string(1 << 19, ']'));
  // The body is 524288 opening and as many closing brackets, 1048576 bytes in all. The message
  // shows that depth was the reason for the refusal, not size or a missing field.
  EXPECT_EQ(deep.body, Refusal("JSON nests deeper than 64 levels"));
  // Within the limit a body is read as ever.
  const auto shallow = Call("POST", "/auth/reset-password", R"({"token":[[["x"]]],"password":"Secret123"})");
  // Three arrays inside one object make four levels, well under 64, so the 400 has to come from
  // something other than depth, such as the token not being a string.
  EXPECT_EQ(shallow.status, 400);
  EXPECT_EQ(Body(shallow)["error"]["message"].get<std::string>().find("nests deeper"), std::string::npos);
}

TEST_F(MailFlowHTTPTest, OneLinkPerAddressAMinuteWhetherOrNotAnAccountHasIt) {
  const std::string bob = UniqueEmail("bob");
  const std::string nobody = UniqueEmail("nobody");
  ASSERT_EQ(Register(bob).status, 201);
  ManualClock clock(shared::biztime::NowUTC());
  const std::string kWait = Refusal("please wait before requesting another password reset");
  // Each step moves the clock first and then sends. Bob asks at 0, 30, 30 and 61 seconds: the
  // refusals at 30 must not restart the wait, or the request at 61 would fail too. The unknown
  // address asks at 61, 91 and 122 seconds and sees the same pattern.
  struct Step {
    std::chrono::seconds advance;
    std::string email;
    int status;
    std::string body;
  } steps[] = {
      {0s, bob, 200, kForgotAnswer},
      {30s, bob, 400, kWait},
      {0s, shared::utils::ToUpperASCII(bob), 400, kWait},
      {31s, bob, 200, kForgotAnswer},
      {0s, nobody, 200, kForgotAnswer},
      {30s, nobody, 400, kWait},
      {31s, shared::utils::ToUpperASCII(nobody), 200, kForgotAnswer},
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    auto r = Forgot(s.email);
    EXPECT_EQ(r.status, s.status) << "step " << i << " (" << s.email << ")";
    EXPECT_EQ(r.body, s.body) << "step " << i;
    ++i;
  }
  // Both mails are bob's, from the requests at 0 and 61 seconds; the unknown address got the same
  // answers but no mail.
  EXPECT_EQ(Mails("Reset Your Password").size(), 2u);

  // Only the newest link works, and only for 30 minutes.
  const std::string token = LinkToken("Reset Your Password", "/auth/reset-password");
  // The newest link was mailed at 61 seconds and the clock stands at 122, so this makes it 32
  // minutes and 1 second old.
  clock.Advance(31min);
  auto late = Reset(token, "Fresh12345");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, Refusal("failed to reset password: password reset token has expired"));
}

// Requests for one address at once: one of them mails a link, the others
// wait, so no mail voids the link of another.
TEST_F(MailFlowHTTPTest, ParallelRequestsForOneAddressSendOneLink) {
  const std::string eve = UniqueEmail("eve");
  ASSERT_EQ(Register(eve).status, 201);
  constexpr int kRequests = 10;
  // Holds every thread until the tenth arrives, so that the requests overlap instead of running
  // one after another.
  std::barrier start(kRequests);
  std::atomic<int> answered{0};
  std::atomic<int> waited{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    requests.emplace_back([&, i] {
      start.arrive_and_wait();
      // Case variants of one address, as a script would send them.
      auto r = Forgot(i % 2 == 0 ? eve : shared::utils::ToUpperASCII(eve));
      if (r.status == 200) ++answered;
      if (r.status == 400 && r.body == Refusal("please wait before requesting another password reset")) ++waited;
    });
  }
  for (auto& t : requests) t.join();
  // One answer plus nine waits accounts for all ten requests, which rules out any other status,
  // such as a server error.
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(waited.load(), kRequests - 1);
  EXPECT_EQ(Mails("Reset Your Password").size(), 1u);

  const std::string token = LinkToken("Reset Your Password", "/auth/reset-password");
  EXPECT_EQ(Reset(token, "Fresh12345").status, 200) << "the one link sent is the one that works";
}

TEST_F(MailFlowHTTPTest, RegistrationMailsAVerificationLinkThatWorksOnce) {
  ASSERT_EQ(Register("Mia@Example.COM").status, 201);
  const auto mails = Mails("Verify Your Email Address");
  ASSERT_EQ(mails.size(), 1u);
  // Registered in mixed case, the address is mailed and stored in lower case, which the query
  // below relies on too.
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"mia@example.com"});
  const std::string token = LinkToken("Verify Your Email Address", "/auth/verify-email");
  ASSERT_EQ(token.size(), 64u) << mails[0].text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'mia@example.com' AND email_verified = 0"), 1);

  auto verified = Call("GET", "/auth/verify-email?token=" + token);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.body, R"({"success":true,"message":"email verified successfully"})");
  // Verifying clears the stored token in the same go, so the second attempt has nothing left to
  // match.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'mia@example.com' AND email_verified = 1 "
                  "AND status = 'active' AND email_verification_token IS NULL"),
            1);

  // The second use goes through POST with a JSON body while the first was a GET with a query
  // parameter, so both forms of the route are exercised and the token stays spent across them.
  auto again = Call("POST", "/auth/verify-email", nlohmann::json{{"token", token}}.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, Refusal("invalid or expired verification token"));
}

class UnreachableMailHTTPTest : public MailFlowHTTPTest {
 protected:
  void Configure() override {
    // The base version runs first because it sets the port to the sink's; in the other order it
    // would overwrite the closed one.
    MailFlowHTTPTest::Configure();
    cfg_.Email.SMTPPort = ClosedPort();
  }
};

TEST_F(UnreachableMailHTTPTest, AMailThatCannotBeSentFailsNeitherRegistrationNorTheRequest) {
  const std::string cy = UniqueEmail("cy");
  auto reg = Register(cy);
  EXPECT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(Login(cy).response.status, 200) << "the account is usable";
  auto forgot = Forgot(cy);
  EXPECT_EQ(forgot.status, 200) << forgot.body;
  // The sink is still listening, so an empty list confirms that the mail really went to the closed
  // port and the successes above were not due to delivery.
  EXPECT_TRUE(sink_.Messages().empty());
}

}  // namespace
}  // namespace tavok::testing
