// The answers clients read, pinned in one place: status and exact body of
// the main routes' successes and refusals, in one scenario through a real
// socket, the real route table and the real store. Changes to how errors
// travel inside the server must leave every row as it is.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/version/version.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

// Public ids and instants differ from run to run; everything else is
// compared to the letter.
std::string Normalised(const std::string& body) {
  // Matches exactly twelve letters or digits and is not anchored, so the length of an id is still
  // checked: one of thirteen characters would become "usr_*" plus its last character, and the row
  // would fail.
  static const std::regex kSID("usr_[0-9A-Za-z]{12}");
  // Group 1 lets the replacement put the field name back. The value must be non-empty, so a null
  // or empty instant stays as it is and shows up as a difference. The "re" delimiter is needed
  // because the pattern contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  static const std::regex kInstant(R"re("(created_at|updated_at)":"[^"]+")re");
  return std::regex_replace(std::regex_replace(body, kSID, "usr_*"), kInstant, R"("$1":"*")");
}

// Lets a table of fixed strings name ids and tokens that exist just while the test runs. Fill
// finds them in the store, in the captured mail or in vars_ at the moment a row is sent.
class AnswersHTTPTest : public UserAPITest {
 protected:
  // "{sid:<email>}" becomes that user's public id, "{token:<kind>}" the
  // newest mailed token of that kind ("verify", "reset"), "{<name>}" a
  // value of vars_.
  std::string Fill(std::string text) {
    // The name must follow the brace directly in lower-case letters, which keeps JSON apart from
    // placeholders: in {"refresh_token":"{bobrefresh}"} the outer brace is followed by a quote and
    // is left alone, while the inner part matches. "{}" and a lone "{" do not match either.
    static const std::regex kPlaceholder(R"(\{([a-z]+)(?::([^}]*))?\})");
    std::smatch m;
    std::string out;
    // Each turn takes the leftmost placeholder: the text before it goes to out, then its value,
    // and the search goes on with the rest. Inserted values are not searched again.
    while (std::regex_search(text, m, kPlaceholder)) {
      out += m.prefix();
      // Copied out, because m points into text, which the end of the turn replaces. Without a
      // colon part the argument is empty.
      const std::string key = m[1];
      const std::string arg = m[2];
      if (key == "sid") {
        shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
        // If no user has the address, the select leaves this starting value in place and the
        // request goes out with it. The indicator keeps SOCI from throwing on a NULL column.
        std::string sid = "usr_missing";
        soci::indicator found = soci::i_null;
        *conn << "SELECT sid FROM users WHERE email = :email", soci::use(arg), soci::into(sid, found);
        out += sid;
      } else if (key == "token") {
        std::string token;
        // There is no early exit: a later mail of the same kind overwrites an earlier one, so the
        // last match in Sent() wins. With no such mail the placeholder becomes empty.
        for (const auto& mail : mail_->Sent())
          if (mail.kind == arg) token = mail.token;
        out += token;
      } else {
        // A name that was not stored expands to an empty string, so a name used in a row has to be
        // in vars_ before the rows run.
        out += vars_[key];
      }
      text = m.suffix();
    }
    return out + text;
  }

  // Keys consist of lower-case letters, because the pattern in Fill accepts nothing else as a
  // name; hence "bobrefresh" without a separator.
  std::map<std::string, std::string> vars_;
};

TEST_F(AnswersHTTPTest, MainRoutesAnswerWithTheirStatusAndBody) {
  // Root has to be created first: the first account becomes the administrator. The rows sent as
  // "root" depend on that, just as those expecting 403 depend on bob being an ordinary user.
  const SignedIn root = NewAccount("root@example.com", "Root Admin");
  const SignedIn bob = NewAccount("bob@example.com", "Bob Stone");
  ASSERT_FALSE(root.access.empty());
  ASSERT_FALSE(bob.access.empty());
  vars_["rootaccess"] = root.access;
  vars_["rootrefresh"] = root.refresh;
  vars_["bobrefresh"] = bob.refresh;
  // The first "forgot" row for each address expects 200 and the second 400, so no wait may be
  // running for either at the start. The unknown address is listed too, since it has to wait just
  // like a known one.
  ClearResetWaits({"bob@example.com", "nobody@example.com"});

  const std::string bob_info =
      R"({"id":"usr_*","email":"bob@example.com","display_name":"Bob Stone","initials":"BS","role":"user",)"
      R"("status":"active","created_at":"*"})";
  // The status is already active although the login row comes before the verify row, so signing in
  // does not wait for the e-mail check.
  const std::string carl_info =
      R"({"id":"usr_*","email":"carl@example.com","display_name":"Carl Berg","initials":"CB","role":"user",)"
      R"("status":"active","created_at":"*"})";
  // In the short form display_name, initials and metadata stay empty or false: the domain is ""
  // even though the address ends in example.com. The name comes back as it was sent, in lower
  // case.
  const std::string dora_short =
      R"({"id":"usr_*","email":"dora@example.com","name":"dora lee","display_name":"","initials":"","role":"user",)"
      R"("status":"active","created_at":"*","updated_at":"*","metadata":{"can_perform_actions":false,)"
      R"("email_domain":"","is_business_email":false,"requires_verification":false}})";
  // The list row expects this as its single item: sorted by e-mail the four users are bob, carl,
  // dora and root, so a page of one holds bob. The rows that use it have to come before the
  // profile row, which renames him.
  const std::string bob_full =
      R"({"id":"usr_*","email":"bob@example.com","name":"Bob Stone","display_name":"Bob Stone","initials":"BS",)"
      R"("role":"user","status":"active","created_at":"*","updated_at":"*","metadata":{"can_perform_actions":true,)"
      R"("email_domain":"example.com","is_business_email":true,"requires_verification":false}})";
  // The name stays as it was sent, "bob baker", while display_name capitalises each word to "Bob
  // Baker" and the initials become "BB".
  const std::string bob_renamed =
      R"({"id":"usr_*","email":"bob@example.com","name":"bob baker","display_name":"Bob Baker","initials":"BB",)"
      R"("role":"user","status":"active","created_at":"*","updated_at":"*","metadata":{"can_perform_actions":true,)"
      R"("email_domain":"example.com","is_business_email":true,"requires_verification":false}})";
  // Creation and the administrator's update answer in the short form.
  const std::string carl_suspended =
      R"({"id":"usr_*","email":"carl@example.com","name":"Carl Berg","display_name":"","initials":"",)"
      R"("role":"user","status":"suspended","created_at":"*","updated_at":"*","metadata":{)"
      R"("can_perform_actions":false,"email_domain":"","is_business_email":false,"requires_verification":false}})";

  // One request and its expected answer. Target, body and header values may hold placeholders;
  // want is taken literally. Rows share one server and store, and may need what an earlier row
  // left behind.
  struct Row {
    const char* name;
    const char* as;  // "", "root" or "bob": who sends it (bearer token)
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string want;  // after Normalised
    // The default lets a row leave this out. A row that brings its own Authorization header keeps
    // "as" empty, or the request would carry two.
    Headers headers = {};
  };
  // The order is part of the scenario. Carl must be registered before he signs in, and is
  // suspended later. Both rows with a mailed reset token use the same one, so the refused password
  // must not use it up. The reset ends bob's session, which the next refresh row checks, and sets
  // Fresh12345, which his password change gives as the old one. The list counts four users because
  // erin's three refused sign-ups leave nothing behind and dora is deleted afterwards.
  const std::vector<Row> rows = {
      {"health", "", "GET", "/health", "", 200, R"({"status":"healthy","service":"tavok"})"},
      {"version", "", "GET", "/version", "", 200,
       R"({"version":")" + std::string(shared::version::Current()) + R"("})"},

      // Registration and password sign-in.
      {"register", "", "POST", "/auth/register",
       R"({"email":"carl@example.com","name":"Carl Berg","password":"Secret123"})", 201,
       R"({"success":true,"data":{"user_id":"usr_*","email":"carl@example.com"},)"
       R"("message":"registration successful, please verify your email"})"},
      {"register, taken", "", "POST", "/auth/register",
       R"({"email":"Carl@Example.com","name":"Carl Berg","password":"Secret123"})", 400,
       Refusal("registration failed, please check your information or try logging in")},
      {"register, name rule", "", "POST", "/auth/register",
       R"({"email":"erin@example.com","name":"Erin  Ray","password":"Secret123"})", 400,
       Refusal("invalid name: name cannot contain consecutive spaces")},
      {"register, password rule", "", "POST", "/auth/register",
       R"({"email":"erin@example.com","name":"Erin Ray","password":"lettersonly"})", 400,
       Refusal("invalid password: password must contain at least one number")},
      {"register, binding", "", "POST", "/auth/register", R"({"email":"erin@example.com"})", 400,
       Refusal("Key: 'RegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
               "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag")},
      {"login", "", "POST", "/auth/login", R"({"email":"carl@example.com","password":"Secret123"})", 200,
       R"({"success":true,"data":{"user":)" + carl_info + R"(,"expires_in":900},"message":"login successful"})"},
      {"login, wrong password", "", "POST", "/auth/login", R"({"email":"carl@example.com","password":"Wrong12345"})",
       401, Refusal("invalid email or password")},
      {"login, unknown", "", "POST", "/auth/login", R"({"email":"nobody@example.com","password":"Secret123"})", 401,
       Refusal("invalid email or password")},
      {"login, bad JSON", "", "POST", "/auth/login", "{", 400, Refusal("unexpected EOF")},
      {"login, a number for the e-mail", "", "POST", "/auth/login", R"({"email":5,"password":"Secret123"})", 400,
       Refusal("email: want a string, got a number")},
      {"me", "bob", "GET", "/auth/me", "", 200, R"({"success":true,"data":)" + bob_info + R"(,"message":"success"})"},
      {"me, signed out", "", "GET", "/auth/me", "", 401, Refusal("missing authorization token")},
      {"me, bad token",
       "",
       "GET",
       "/auth/me",
       "",
       401,
       Refusal("invalid or expired token"),
       {{"Authorization", "Bearer nonsense"}}},

      // Refresh.
      {"refresh by cookie",
       "",
       "POST",
       "/auth/refresh",
       "",
       200,
       R"({"success":true,"data":{"expires_in":900},"message":"token refreshed successfully"})",
       {{"Cookie", "refresh_token={rootrefresh}"}}},
      {"refresh by body", "", "POST", "/auth/refresh", R"({"refresh_token":"{bobrefresh}"})", 200,
       R"({"success":true,"data":{"expires_in":900},"message":"token refreshed successfully"})"},
      {"refresh, access token", "", "POST", "/auth/refresh", R"({"refresh_token":"{rootaccess}"})", 401,
       Refusal("invalid or expired refresh token")},
      {"refresh, none", "", "POST", "/auth/refresh", "", 400, Refusal("refresh token is required")},

      // E-mail verification.
      {"verify, unknown token", "", "POST", "/auth/verify-email", R"({"token":"nope"})", 400,
       Refusal("invalid or expired verification token")},
      {"verify, no token", "", "GET", "/auth/verify-email", "", 400, Refusal("token is required")},
      {"verify", "", "GET", "/auth/verify-email?token={token:verify}", "", 200,
       R"({"success":true,"message":"email verified successfully"})"},
      {"verify, used", "", "POST", "/auth/verify-email", R"({"token":"{token:verify}"})", 400,
       Refusal("invalid or expired verification token")},

      // Forgotten password and reset.
      {"forgot", "", "POST", "/auth/forgot-password", R"({"email":"bob@example.com"})", 200,
       R"({"success":true,"message":"if the email exists, a password reset link has been sent"})"},
      {"forgot, again at once", "", "POST", "/auth/forgot-password", R"({"email":"bob@example.com"})", 400,
       Refusal("please wait before requesting another password reset")},
      {"forgot, unknown", "", "POST", "/auth/forgot-password", R"({"email":"nobody@example.com"})", 200,
       R"({"success":true,"message":"if the email exists, a password reset link has been sent"})"},
      {"forgot, unknown again at once", "", "POST", "/auth/forgot-password", R"({"email":"Nobody@Example.com"})", 400,
       Refusal("please wait before requesting another password reset")},
      {"reset, unknown token", "", "POST", "/auth/reset-password", R"({"token":"nope","password":"Fresh12345"})", 400,
       Refusal("invalid or expired reset token")},
      {"reset, password rule", "", "POST", "/auth/reset-password",
       R"({"token":"{token:reset}","password":"lettersonly"})", 400,
       Refusal("invalid password: password must contain at least one number")},
      {"reset", "", "POST", "/auth/reset-password", R"({"token":"{token:reset}","password":"Fresh12345"})", 200,
       R"({"success":true,"message":"password reset successfully"})"},
      {"refresh, session ended by the reset", "", "POST", "/auth/refresh", R"({"refresh_token":"{bobrefresh}"})", 401,
       Refusal("invalid or expired refresh token")},
      {"login, new password", "", "POST", "/auth/login", R"({"email":"bob@example.com","password":"Fresh12345"})", 200,
       R"({"success":true,"data":{"user":)" + bob_info + R"(,"expires_in":900},"message":"login successful"})"},

      // Provider sign-in start.
      {"oauth, unknown provider", "", "GET", "/auth/oauth/nope", "", 400, Refusal("unsupported OAuth provider: nope")},

      // The administrator's user management.
      {"create user", "root", "POST", "/users",
       R"({"email":"dora@example.com","name":"dora lee","password":"Secret123"})", 201,
       R"({"success":true,"data":)" + dora_short + R"(,"message":"User created successfully"})"},
      {"create user, taken", "root", "POST", "/users",
       R"({"email":"DORA@example.com","name":"Dora Two","password":"Secret123"})", 409,
       Refusal("conflict", "user with this email already exists", "DORA@example.com")},
      {"list", "root", "GET", "/users?page_size=1&order_by=email&order=asc", "", 200,
       R"({"success":true,"data":{"items":[)" + bob_full + R"(],"total":4,"page":1,"page_size":1,"total_pages":4}})"},
      {"list, bad page", "root", "GET", "/users?page=0", "", 400,
       Refusal("validation_error", "Invalid page parameter")},
      {"get", "root", "GET", "/users/{sid:bob@example.com}", "", 200, R"({"success":true,"data":)" + bob_full + "}"},
      {"get by e-mail", "root", "GET", "/users/email/BOB@example.com", "", 200,
       R"({"success":true,"data":)" + bob_full + "}"},
      {"get, unknown", "root", "GET", "/users/usr_x", "", 404, Refusal("not_found", "user not found")},
      {"get, bad id", "root", "GET", "/users/42", "", 400, Refusal("validation_error", "Invalid user ID format")},
      {"update", "root", "PATCH", "/users/{sid:carl@example.com}", R"({"status":"suspended"})", 200,
       R"({"success":true,"data":)" + carl_suspended + R"(,"message":"User updated successfully"})"},
      {"update, address taken", "root", "PATCH", "/users/{sid:carl@example.com}", R"({"email":"BOB@example.com"})", 409,
       Refusal("conflict", "email already in use", "BOB@example.com")},
      {"login, suspended", "", "POST", "/auth/login", R"({"email":"carl@example.com","password":"Secret123"})", 401,
       Refusal("account is not active")},
      {"admin reset, password rule", "root", "PATCH", "/users/{sid:dora@example.com}/password",
       R"({"password":"lettersonly"})", 400,
       Refusal("validation_error", "invalid password: password must contain at least one number")},
      {"admin reset", "root", "PATCH", "/users/{sid:dora@example.com}/password", R"({"password":"Fresh12345"})", 200,
       R"({"success":true,"message":"Password reset successfully"})"},
      {"delete", "root", "DELETE", "/users/{sid:dora@example.com}", "", 204, ""},
      {"delete, gone", "root", "DELETE", "/users/usr_goneforgood", "", 404, Refusal("not_found", "user not found")},
      {"not an administrator", "bob", "GET", "/users", "", 403, R"({"error":"admin access required"})"},

      // The signed-in user's own profile.
      {"profile", "bob", "PATCH", "/users/me", R"({"name":"bob baker"})", 200,
       R"({"success":true,"data":)" + bob_renamed + R"(,"message":"profile updated successfully"})"},
      {"profile, nothing", "bob", "PATCH", "/users/me", "{}", 400,
       Refusal("validation_error", "at least one field must be provided for update")},
      {"password, wrong old", "bob", "PUT", "/users/me/password",
       R"({"old_password":"Secret999","new_password":"Another123"})", 400,
       Refusal("validation_error", "old password is incorrect")},
      {"password", "bob", "PUT", "/users/me/password", R"({"old_password":"Fresh12345","new_password":"Another123"})",
       200, R"({"success":true,"message":"password changed successfully"})"},

      // Node agents: the token check answers in the agents' own form.
      {"agent, no token", "", "POST", "/agents/node_AAAAAAAAAAAA/traffic", "[]", 401,
       R"({"ret":0,"msg":"unauthorized"})"},
      {"agent, unknown token",
       "",
       "GET",
       "/agents/node_AAAAAAAAAAAA/config",
       "",
       401,
       R"({"ret":0,"msg":"unauthorized"})",
       {{"X-Node-Token", "no-such-token"}}},

      // Settings.
      {"settings, write", "root", "PUT", "/admin/settings/general", R"({"settings":{"retries":3}})", 200,
       R"({"success":true,"message":"Settings updated successfully"})"},
      {"settings, value type", "root", "PUT", "/admin/settings/general", R"({"settings":{"retries":"x"}})", 400,
       Refusal("invalid value type")},
      {"settings, binding", "root", "PUT", "/admin/settings/general", R"({"settings":null})", 400,
       Refusal("validation_error", "Invalid request body")},
      {"telegram config", "root", "GET", "/admin/settings/telegram/config", "", 200,
       R"({"success":true,"data":{"enabled":false,"bot_token":"","webhook_url":"","webhook_secret":"",)"
       R"("mode":"polling"}})"},
      {"telegram test", "root", "POST", "/admin/settings/telegram/test", "", 200,
       R"({"success":true,"data":{"success":false,"error":"bot token is not configured"}})"},
      {"settings, not an administrator", "bob", "GET", "/admin/settings/general", "", 403,
       R"({"error":"admin access required"})"},

      // Tickets.
      {"tickets", "bob", "GET", "/tickets", "", 200,
       R"({"success":true,"data":{"items":[],"total":0,"page":1,"page_size":20,"total_pages":1}})"},
      {"ticket, bad id", "bob", "GET", "/tickets/abc", "", 400, Refusal("validation_error", "Invalid ticket ID")},
      {"ticket, unknown", "bob", "GET", "/tickets/7", "", 404, Refusal("not_found", "ticket not found")},
      {"ticket, binding", "bob", "POST", "/tickets", "{}", 400, Refusal("validation_error", "Invalid request body")},

      // Sign-out.
      {"logout", "root", "POST", "/auth/logout", "", 200, R"({"success":true,"message":"logout successful"})"},
      {"logout, session gone", "root", "POST", "/auth/logout", "", 200,
       R"({"success":true,"message":"logout successful"})"},
  };

  // EXPECT lets the run go on after a difference, so one broken row can make those that build on
  // it fail as well; read the first failure first.
  for (const Row& row : rows) {
    Headers headers = row.headers;
    for (auto& [k, v] : headers) v = Fill(v);
    // The string_view compares characters, where plain pointers would compare addresses. The token
    // is the one from the start of the test: it still passes after its session has ended, which
    // the second logout row relies on.
    if (std::string_view(row.as) == "root") headers.emplace_back("Authorization", "Bearer " + root.access);
    // The password reset ends bob's session too, yet later rows sent with this access token still
    // expect to get past the sign-in check.
    if (std::string_view(row.as) == "bob") headers.emplace_back("Authorization", "Bearer " + bob.access);
    // Expanding here, not while the table is built, is what makes the scenario work: carl's id
    // exists after the register row, and bob's reset token after the forgot row has caused the
    // mail.
    const HttpResponse r = Call(row.method, Fill(row.target), Fill(row.body), headers);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    EXPECT_EQ(Normalised(r.body), row.want) << row.name;
  }
}

}  // namespace
}  // namespace tavok::testing
