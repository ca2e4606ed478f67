// The /admin/settings routes through a real socket, the real route table
// and the real settings store, with a recording subscriber on the provider.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/settings_facade.hpp"
#include "internal/interfaces/http/wire/admin.hpp"
#include "internal/interfaces/http/wire/notification.hpp"
#include "internal/interfaces/http/wire/setting.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/fake_bot_api.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/setting_fakes.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// Drives the settings routes over HTTP as an administrator and checks each outcome from up to
// three sides: the reply text, the notices a recording subscriber received, and the captured log.
// Configure points the Telegram settings at a fake Bot API and the logger at a capture. SetUp then
// signs in an administrator and an ordinary user and subscribes the recorder, so notices are
// counted from the test's own writes. The tests write through Put, read back through Data and
// compare the masked view with the clear values in the notices.
class SettingsHTTPTest : public UserAPITest {
 protected:
  // Token checks go to the fake Bot API, which is told to accept "123:good"; the connection test
  // relies on "123:abc" failing there.
  void Configure() override {
    bot_api_.AcceptToken("123:good");
    cfg_.Telegram.APIBaseURL = bot_api_.BaseURL();
    log_ = logs_.Logger();
  }

  // Every record written so far, as its JSON text.
  std::string LogText() const {
    // Joins whole records, fields included, so a single find over the result covers message texts
    // and structured values alike.
    std::string out;
    for (const auto& r : logs_.Records()) out += r.dump() + "\n";
    return out;
  }

  LogCapture logs_;

  void SetUp() override {
    UserAPITest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked again here before router_ and the accounts are used.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewAdministrator("admin@example.com");
    user_ = NewAccount("user@example.com", "Us Er");
    router_->settings->SettingService->Subscribe(subscriber_);
  }

  HttpResponse Put(const std::string& path, const std::string& body) { return As(admin_, "PUT", path, body); }
  json Data(const HttpResponse& r) { return Body(r)["data"]; }

  FakeBotAPI bot_api_;
  SignedIn admin_;
  SignedIn user_;
  // Held by shared_ptr because the provider is handed the same object that the tests later read.
  std::shared_ptr<RecordingSubscriber> subscriber_ = std::make_shared<RecordingSubscriber>();
};

TEST_F(SettingsHTTPTest, OnlyAdministratorsReachTheRoutes) {
  for (const char* path : {"/admin/settings/telegram/config", "/admin/settings/general"}) {
    // No sign-in gives 401, while a signed-in account without the admin role gives 403. Both a
    // two-part and a one-part path are tried.
    EXPECT_EQ(Call("GET", path).status, 401) << path;
    auto refused = As(user_, "GET", path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, R"({"error":"admin access required"})");
  }
}

TEST_F(SettingsHTTPTest, CategoryWritesAndReadsWithMasks) {
  // A category nobody has written to is an empty list with status 200, not a 404.
  auto empty = As(admin_, "GET", "/admin/settings/general");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"success":true,"data":{"category":"general","settings":[]}})");

  // The three sensitive keys sit on the edges of the masking rule: 6 characters show as "***", 7
  // show as "***...***", and an empty value stays empty, so a reader can tell it is unset. The
  // other keys cover one value type each.
  auto written = Put("/admin/settings/general",
                     R"({"settings":{"retries":3,"maintenance":false,"motd":"hi","limits":{"a":[1,2]},
                        "password":"123456","api_key":"1234567","secret_key":""}})");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(written.body, R"({"success":true,"message":"Settings updated successfully"})");

  const auto view = Data(As(admin_, "GET", "/admin/settings/general"));
  EXPECT_EQ(view["category"], "general");
  // Collected by key so that the comparison below does not depend on list order, which is checked
  // separately. Each entry becomes the array [value, value_type, is_sensitive].
  json shown = json::object();
  for (const auto& s : view["settings"]) {
    shown[s["key"].get<std::string>()] = {s["value"], s["value_type"], s["is_sensitive"]};
    // rfind with position 0 can match only at the start, so a result of 0 means the sid has the
    // prefix.
    EXPECT_EQ(s["sid"].get<std::string>().rfind("setting_", 0), 0u);
    EXPECT_EQ(s["category"], "general");
  }
  EXPECT_EQ(shown, json::parse(R"({
      "api_key": ["***...***", "string", true],
      "limits": [{"a": [1, 2]}, "json", false],
      "maintenance": [false, "bool", false],
      "motd": ["hi", "string", false],
      "password": ["***", "string", true],
      "retries": [3, "int", false],
      "secret_key": ["", "string", true]})"));
  // Key order.
  EXPECT_EQ(view["settings"][0]["key"], "api_key");
  // Seven keys were written, so index 6 is the last one in alphabetical order.
  EXPECT_EQ(view["settings"][6]["key"], "secret_key");

  // One request is one notice, however many keys it carries. The subscriber gets the password in
  // clear, unlike the HTTP view, because it has to act on the real value.
  ASSERT_EQ(subscriber_->Notices().size(), 1u);
  EXPECT_EQ(subscriber_->Notices()[0].category, "general");
  EXPECT_EQ(subscriber_->Notices()[0].changes["password"], "123456");
}

TEST_F(SettingsHTTPTest, BadWritesAreRefusedAndChangeNothing) {
  ASSERT_EQ(Put("/admin/settings/general", R"({"settings":{"retries":3}})").status, 200);
  ASSERT_EQ(Put("/admin/settings/telegram", R"({"settings":{"enabled":true}})").status, 200);
  // The two seeding writes may notify, so the count is taken here and compared later.
  const std::size_t notices = subscriber_->Notices().size();

  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    std::string want;
  };
  // One byte more than the 65535 that the refusal messages name as the maximum.
  const std::string past_column(65536, 'x');  // the values are TEXT
  // Two cases put a good entry before the bad one: new_key beside retries 3.7, and retries 1
  // beside an oversized list. If entries were stored one by one, the good half would remain and
  // the check after the loop would see it.
  const Case cases[] = {
      {"settings null", "/admin/settings/general", R"({"settings":null})", 400,
       Refusal("validation_error", "Invalid request body")},
      {"settings missing", "/admin/settings/general", R"({})", 400,
       Refusal("validation_error", "Invalid request body")},
      {"settings a list", "/admin/settings/general", R"({"settings":[1]})", 400,
       Refusal("validation_error", "Invalid request body")},
      {"not JSON", "/admin/settings/general", "settings=1", 400, Refusal("validation_error", "Invalid request body")},
      {"text for a flag", "/admin/settings/telegram", R"({"settings":{"enabled":"yes"}})", 400,
       Refusal("invalid value type")},
      {"fraction for an int", "/admin/settings/general", R"({"settings":{"new_key":"x","retries":3.7}})", 400,
       Refusal("invalid value type")},
      {"empty key", "/admin/settings/general", R"({"settings":{"":1}})", 400, Refusal("invalid setting key")},
      {"telegram body not JSON", "/admin/settings/telegram/config", "{", 400,
       Refusal("validation_error", "Invalid request body")},
      {"telegram flag as text", "/admin/settings/telegram/config", R"({"enabled":"no"})", 400,
       Refusal("validation_error", "Invalid request body")},
      {"value past its column", "/admin/settings/general", json{{"settings", {{"note", past_column}}}}.dump(), 400,
       Refusal("value of note is too long (max 65535 bytes)")},
      {"json value past its column", "/admin/settings/general",
       json{{"settings", {{"retries", 1}, {"list", json::array({past_column})}}}}.dump(), 400,
       Refusal("value of list is too long (max 65535 bytes)")},
      {"telegram value past its column", "/admin/settings/telegram/config",
       json{{"webhook_url", "https://h.example.com/" + past_column}}.dump(), 400,
       Refusal("value of webhook_url is too long (max 65535 bytes)")},
  };
  for (const Case& c : cases) {
    auto r = Put(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
  const auto general = Data(As(admin_, "GET", "/admin/settings/general"))["settings"];
  // Exactly one setting, still 3, shows that new_key, note and list were not stored and that
  // retries was not overwritten.
  ASSERT_EQ(general.size(), 1u);
  EXPECT_EQ(general[0]["value"], 3);
  EXPECT_EQ(subscriber_->Notices().size(), notices);

  // An empty object is a write of nothing: 200, and nobody is told.
  auto nothing = Put("/admin/settings/general", R"({"settings":{}})");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(Body(nothing)["message"], "Settings updated successfully");
  EXPECT_EQ(subscriber_->Notices().size(), notices);
}

TEST_F(SettingsHTTPTest, TelegramConfigIsWrittenMaskedAndAnnounced) {
  // With nothing stored, the typed view still returns its fields with defaults, and the mode is
  // "polling" because there is no webhook URL.
  auto bare = As(admin_, "GET", "/admin/settings/telegram/config");
  EXPECT_EQ(
      bare.body,
      R"({"success":true,"data":{"enabled":false,"bot_token":"","webhook_url":"","webhook_secret":"","mode":"polling"}})");

  auto written = Put("/admin/settings/telegram/config",
                     R"({"bot_token":"123456","webhook_secret":"1234567","webhook_url":"https://h.example.com/tg"})");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(written.body, R"({"success":true,"message":"Telegram configuration updated successfully"})");
  ASSERT_EQ(subscriber_->Notices().size(), 1u);
  EXPECT_EQ(subscriber_->Notices()[0].category, "telegram");
  // The notice holds just the fields present in the request; enabled was not sent and is not
  // reported.
  EXPECT_EQ(
      subscriber_->Notices()[0].changes,
      json::parse(R"({"bot_token":"123456","webhook_secret":"1234567","webhook_url":"https://h.example.com/tg"})"));

  // A partial write: the other three fields must keep their values, as the view below shows.
  // Sending false is announced even though the view already showed false.
  auto off = Put("/admin/settings/telegram/config", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  ASSERT_EQ(subscriber_->Notices().size(), 2u);
  EXPECT_EQ(subscriber_->Notices()[1].changes, json::parse(R"({"enabled":false})"));

  auto view = As(admin_, "GET", "/admin/settings/telegram/config");
  // The mode has become "webhook" because a URL is stored, although enabled is false.
  EXPECT_EQ(
      view.body,
      R"({"success":true,"data":{"enabled":false,"bot_token":"***","webhook_url":"https://h.example.com/tg","webhook_secret":"***...***","mode":"webhook"}})");
  // Searching for the 6-character token also catches the 7-character secret, which begins with the
  // same digits.
  EXPECT_EQ(view.body.find("123456"), std::string::npos);

  // The two-part paths win; the category view of "telegram" masks as well.
  const auto category = Data(As(admin_, "GET", "/admin/settings/telegram"));
  EXPECT_EQ(category["category"], "telegram");
  // Four rows: enabled, bot_token, webhook_url and webhook_secret. The mode is worked out for the
  // view, not stored.
  EXPECT_EQ(category["settings"].size(), 4u);
  EXPECT_EQ(As(admin_, "GET", "/admin/settings/telegram").body.find("1234567"), std::string::npos);

  // An empty body changes nothing and tells nobody.
  EXPECT_EQ(Put("/admin/settings/telegram/config", "{}").status, 200);
  EXPECT_EQ(subscriber_->Notices().size(), 2u);
}

TEST_F(SettingsHTTPTest, SecretsNeverReachTheLogInClear) {
  const std::string token = "987654:AAH-secret-bot-token-value";
  const std::string hook = "webhook-secret-value-0042";
  ASSERT_EQ(Put("/admin/settings/telegram/config",
                json{{"enabled", true}, {"bot_token", token}, {"webhook_secret", hook}}.dump())
                .status,
            200);
  // The same secrets go through the generic category route too. The "-2" values contain the first
  // ones, so one search for token or hook finds either write.
  ASSERT_EQ(Put("/admin/settings/telegram",
                json{{"settings", {{"bot_token", token + "-2"}, {"webhook_secret", hook + "-2"}}}}.dump())
                .status,
            200);
  const auto notices = logs_.WithMessage("received telegram configuration change notification");
  ASSERT_EQ(notices.size(), 2u) << "the bot manager hears both changes";
  // The flag stays readable in the log while both secrets are masked.
  EXPECT_EQ(notices[0]["changes"],
            json({{"enabled", true}, {"bot_token", "***...***"}, {"webhook_secret", "***...***"}}));
  const std::string text = LogText();
  // The shorter fragments catch a log line that cuts or partly masks a secret and still shows its
  // tail.
  for (const std::string& secret : {token, hook, std::string("AAH-secret"), std::string("secret-value-0042")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log";
  }
}

TEST_F(SettingsHTTPTest, ConnectionTestTellsWhyItCannotTest) {
  // No token stored or configured, with or without a body.
  for (const char* body : {"", "{}", "not json"}) {
    // A failed test is a result, not a request error: status 200 and outer success true, with the
    // reason inside data. An unreadable body counts as no token given.
    auto r = As(admin_, "POST", "/admin/settings/telegram/test", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"success":true,"data":{"success":false,"error":"bot token is not configured"}})") << body;
  }
  // A token the Bot API does not answer for.
  auto given = As(admin_, "POST", "/admin/settings/telegram/test", R"({"bot_token":"123:abc"})");
  EXPECT_EQ(given.body,
            R"({"success":true,"data":{"success":false,"error":"failed to get bot info, token may be invalid"}})");

  // The stored token is the one tried, through the bot manager; storing it
  // started the bot, whose link the configuration now shows.
  ASSERT_EQ(Put("/admin/settings/telegram/config", R"({"bot_token":"123:good"})").status, 200);
  // Sent without a body, so the token can only come from the store.
  auto tested = As(admin_, "POST", "/admin/settings/telegram/test");
  EXPECT_EQ(tested.body, R"({"success":true,"data":{"success":true,"bot_username":"tavok_test_bot"}})");
  EXPECT_EQ(Body(As(admin_, "GET", "/admin/settings/telegram/config"))["data"]["bot_link"],
            "https://t.me/tavok_test_bot");
}

TEST_F(SettingsHTTPTest, AdministrationSharesTheOneSettingsFacade) {
  // Equality here means the same object, not an equal one; two separate facades could each notify
  // their own subscribers.
  EXPECT_EQ(router_->admin->SettingService, router_->settings->SettingService);
  EXPECT_EQ(router_->admin->SettingHandler, router_->settings->SettingHandler);
  EXPECT_EQ(router_->admin->NotificationHandler, router_->notifications->NotificationHandler);
  // A subscriber added through the administration side reaches the one
  // provider the settings writes notify.
  auto other = std::make_shared<RecordingSubscriber>();
  router_->admin->SettingService->Subscribe(other);
  ASSERT_EQ(Put("/admin/settings/general", R"({"settings":{"k":1}})").status, 200);
  // One write reaches both recorders once, though they were subscribed from different sides.
  EXPECT_EQ(other->Notices().size(), 1u);
  EXPECT_EQ(subscriber_->Notices().size(), 1u);
}

}  // namespace
}  // namespace tavok::testing
