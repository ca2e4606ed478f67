/*
 * Drives the Telegram webhook, the binding and preference routes and the traffic reminders through
 * the server's own router, and checks what the bot would have sent. A test posts a Bot API update
 * through `Hook` or `Say`; the server answers over HTTP and also calls the fake Bot API, whose
 * recorded `sendMessage` calls `SentTo` reads back per chat. Settings go into `cfg_` in
 * `Configure`, and `StartBot` registers the webhook. The reminder tests add a movable clock and
 * write plans, subscriptions and traffic straight to the stores, then run the reminder use case by
 * hand and compare its text with numbers worked out here.
 */
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/telegram/services/messages.hpp"
#include "internal/application/telegram/services/user_telegram_service.hpp"
#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"
#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/interfaces/http/router/router.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/interfaces/http/wire/telegram.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "tests/support/fake_bot_api.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/traffic_stores.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok {
namespace {

using nlohmann::json;
using testing::Body;

// The fake Bot API must accept this same token, since the server puts it in its calls; `Configure`
// gives it to both sides.
constexpr const char* kHTTPBotToken = "4242:http-test";
// The webhook test derives its near misses from this value: one with the last digit changed and
// one with a digit added.
constexpr const char* kSecret = "hook-secret-0123";

// The real route table with the bot started in webhook mode against a
// loopback Bot API.
class TelegramAPITest : public testing::UserAPITest {
 protected:
  // Reads `secret_` at the moment it runs, so a subclass that wants another secret has to change
  // the member before calling this.
  void Configure() override {
    api_.AcceptToken(kHTTPBotToken);
    cfg_.Telegram.BotToken = kHTTPBotToken;
    cfg_.Telegram.WebhookSecret = secret_;
    cfg_.Telegram.APIBaseURL = api_.BaseURL();
    // The webhook address the bot registers is this base plus `/webhooks/telegram`.
    cfg_.Server.BaseURL = "https://tavok.example";
    // Bind-code counters are keyed by user id, and every test's first users
    // have the same ids: a Redis database of this test's own keeps tests
    // running side by side from counting each other's codes.
    cfg_.Redis = testing::ScratchRedisConfig();
  }

  // Kept out of `Configure` so that a test can run without a started bot. With a webhook secret
  // configured, this call registers a webhook in spite of its name.
  void StartBot() { router_->StartTelegramPolling(shared::Context::Background()); }

  // An empty `secret` sends no header at all, which is how the missing-secret case is made.
  testing::HttpResponse Hook(const std::string& body, const std::string& secret) {
    testing::Headers headers;
    if (!secret.empty()) headers.emplace_back("X-Telegram-Bot-Api-Secret-Token", secret);
    return Call("POST", "/webhooks/telegram", body, headers);
  }
  // Sends a private message as Telegram would, with the sender's id also used as the chat id, so
  // replies are found with `SentTo(from)`. It signs with `kSecret` and not with `secret_`, so the
  // header is there even when the server has no secret configured. The update id is 1 each time;
  // the tests expect an answer to later messages all the same.
  testing::HttpResponse Say(std::int64_t from, const std::string& text) {
    const json update = {{"update_id", 1},
                         {"message",
                          {{"message_id", 3},
                           {"from", {{"id", from}, {"is_bot", false}, {"first_name", "T"}, {"username", "tg_user"}}},
                           {"chat", {{"id", from}, {"type", "private"}}},
                           {"text", text}}}};
    return Hook(update.dump(), kSecret);
  }
  // The texts the bot sent to a chat, in order.
  std::vector<std::string> SentTo(std::int64_t chat) {
    // A call without a `chat_id` counts as chat 0, which no test here uses, so it cannot slip into
    // another chat's list.
    std::vector<std::string> out;
    for (const auto& c : api_.CallsTo("sendMessage")) {
      if (c.body.value("chat_id", std::int64_t{0}) == chat) out.push_back(c.body.value("text", ""));
    }
    return out;
  }

  testing::FakeBotAPI api_;
  // A member and not the constant itself, so that a subclass can start the server without a
  // secret.
  std::string secret_ = kSecret;
};

TEST_F(TelegramAPITest, WebhookRefusesWhatTheSecretDoesNotCover) {
  StartBot();
  const auto hook = api_.CallsTo("setWebhook");
  ASSERT_EQ(hook.size(), 1u);
  // Telegram repeats `secret_token` in a header of each webhook request, which is what the server
  // compares. The whole body is compared, so an additional field would fail the test too.
  EXPECT_EQ(hook[0].body, (json{{"url", "https://tavok.example/webhooks/telegram"}, {"secret_token", kSecret}}));

  // Valid JSON with no message in it. With the right secret it is still answered 200, because
  // Telegram delivers an update again when the answer is not a success.
  const std::string ignored = R"({"update_id":1})";
  struct Case {
    std::string body;
    std::string secret;
    int status;
    std::string answer;
  };
  // The wrong secrets are a missing one, one of equal length that differs in its last character,
  // and the right one with a character appended, which a comparison of the first characters alone
  // would let through. The malformed body comes with the right secret and gets 400, so the two
  // refusals can be told apart.
  const std::vector<Case> cases = {
      {ignored, "", 401, R"({"success":false,"error":{"type":"error","message":"invalid webhook secret"}})"},
      {ignored, "hook-secret-0124", 401,
       R"({"success":false,"error":{"type":"error","message":"invalid webhook secret"}})"},
      {ignored, std::string(kSecret) + "5", 401,
       R"({"success":false,"error":{"type":"error","message":"invalid webhook secret"}})"},
      {"not json", kSecret, 400, R"({"success":false,"error":{"type":"error","message":"invalid request body"}})"},
      {ignored, kSecret, 200, R"({"success":true,"message":"ignored"})"},
  };
  for (const auto& c : cases) {
    const auto r = Hook(c.body, c.secret);
    EXPECT_EQ(r.status, c.status) << c.secret << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.secret << " " << c.body;
  }
  EXPECT_TRUE(api_.CallsTo("sendMessage").empty());
}

// The same server with an empty webhook secret.
class UnsecuredTelegramAPITest : public TelegramAPITest {
 protected:
  void Configure() override {
    // Has to come before the base `Configure`, which copies `secret_` into the configuration.
    secret_.clear();
    TelegramAPITest::Configure();
  }
};

TEST_F(UnsecuredTelegramAPITest, WithoutASecretEveryUpdateIsRefused) {
  // The request carries a secret header, yet gets 503 and not 401: with nothing configured to
  // compare against, the server refuses the update whatever the header says.
  const auto r = Say(5, "/help");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"success":false,"error":{"type":"error","message":"webhook not configured"}})");
}

// Follows one binding from the first status request to its removal. Each step depends on the state
// the step before it left, so the order matters.
TEST_F(TelegramAPITest, AUserBindsThroughTheBotAndManagesTheBinding) {
  StartBot();
  const auto user = NewAccount("tg.user@example.com");
  EXPECT_EQ(Call("GET", "/telegram/binding").status, 401);

  auto status = As(user, "GET", "/telegram/binding");
  ASSERT_EQ(status.status, 200) << status.body;
  const json data = Body(status)["data"];
  EXPECT_EQ(data["is_bound"], false);
  EXPECT_EQ(data["bot_link"], "https://t.me/tavok_test_bot");
  // The code is part of the answer only while the account is unbound; after the bind the field
  // must be gone.
  const std::string code = data["verify_code"];

  auto bound = Say(555, "/bind " + code);
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(Body(bound)["message"], "success");
  EXPECT_EQ(Body(bound)["data"]["telegram_user_id"], 555);
  // Comparing the whole list also proves that the bind was answered with one message and not
  // several.
  EXPECT_EQ(SentTo(555), std::vector<std::string>{std::string(application::telegram::messages::kBindSucceeded)});

  status = As(user, "GET", "/telegram/binding");
  EXPECT_EQ(Body(status)["data"]["is_bound"], true);
  EXPECT_FALSE(Body(status)["data"].contains("verify_code"));

  struct Case {
    std::string body;
    int status;
    std::string error_type;
    std::string message;
  };
  // The first two bodies fail while being parsed, one cut short and one with a string where a
  // number belongs, and share a message. The other two parse, but lie one step outside their
  // ranges: 31 against a top of 30, and 49 against a bottom of 50.
  for (const auto& c : std::vector<Case>{
           {"{", 400, "validation_error", "Invalid request body"},
           {R"({"expiring_days":"3"})", 400, "validation_error", "Invalid request body"},
           {R"({"expiring_days":31})", 400, "validation_error", "expiring days must be between 1 and 30"},
           {R"({"traffic_threshold":49})", 400, "validation_error", "traffic threshold must be between 50 and 99"}}) {
    const auto r = As(user, "PATCH", "/telegram/preferences", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(Body(r)["error"]["type"], c.error_type) << c.body;
    EXPECT_EQ(Body(r)["error"]["message"], c.message) << c.body;
  }
  // An empty object is a valid request that changes nothing, so the threshold still has its
  // default of 80.
  auto same = As(user, "PATCH", "/telegram/preferences", "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Body(same)["data"]["traffic_threshold"], 80);
  auto changed = As(user, "PATCH", "/telegram/preferences", R"({"expiring_days":30,"notify_traffic":false})");
  EXPECT_EQ(Body(changed)["data"]["expiring_days"], 30);
  EXPECT_EQ(Body(changed)["message"], "Preferences updated successfully");

  // The expected arguments mix what was just saved with what was left alone: 30 days and traffic
  // notices off come from the request above, while the first switch and the 80 are untouched
  // defaults.
  Say(555, "/status");
  EXPECT_EQ(SentTo(555).back(), application::telegram::messages::BuildStatusConnectedMessage(true, 30, false, 80));

  EXPECT_EQ(As(user, "DELETE", "/telegram/binding").body,
            R"({"success":true,"message":"Telegram unbound successfully"})");
  // Removing a binding that is already gone is a 404 and not a quiet success; changing preferences
  // without one is refused in the same way.
  const auto again = As(user, "DELETE", "/telegram/binding");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"success":false,"error":{"type":"not_found","message":"telegram binding not found"}})");
  EXPECT_EQ(As(user, "PATCH", "/telegram/preferences", "{}").status, 404);
}

// While the account is unbound, each status request issues a fresh code and counts towards the
// limit. Of 11 requests exactly one is refused, so ten codes are allowed. No bot is started, as
// issuing codes does not need one.
TEST_F(TelegramAPITest, BindCodesAreRateLimited) {
  const auto user = NewAccount("tg.many@example.com");
  int refused = 0;
  for (int i = 0; i < 11; ++i) {
    const auto r = As(user, "GET", "/telegram/binding");
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(Body(r)["error"]["message"], "too many verification codes requested, please try again later");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_EQ(refused, 1);
}

TEST_F(TelegramAPITest, AnAdministratorBindsAndSetsAlertPreferences) {
  StartBot();
  const auto admin = NewAdministrator("tg.admin@example.com");
  const auto user = NewAccount("tg.plain@example.com");
  EXPECT_EQ(As(user, "GET", "/admin/telegram/binding").status, 403);

  auto status = As(admin, "GET", "/admin/telegram/binding");
  ASSERT_EQ(status.status, 200) << status.body;
  const json data = Body(status)["data"];
  // Administrator codes are longer than user codes, 16 characters against 12.
  EXPECT_EQ(data["verify_code"].get<std::string>().size(), 16u);
  EXPECT_TRUE(data.contains("expires_at"));

  ASSERT_EQ(Body(Say(900, "/adminbind " + data["verify_code"].get<std::string>()))["message"], "success");
  EXPECT_EQ(SentTo(900).back(), application::telegram::messages::kAdminBound);
  status = As(admin, "GET", "/admin/telegram/binding");
  EXPECT_EQ(Body(status)["data"]["is_bound"], true);
  // After the bind the field stays in the answer but holds the zero time, so a client must not
  // read it as a real expiry.
  EXPECT_EQ(Body(status)["data"]["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Body(status)["data"]["binding"]["offline_threshold_minutes"], 5);

  // Pairs a threshold just below the minimum of 3 with a valid flag. The request has to be refused
  // as a whole; the next request reads the flag back to prove that it was not saved on its own.
  auto refused = As(admin, "PATCH", "/admin/telegram/preferences",
                    R"({"offline_threshold_minutes":2,"notify_daily_summary":false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["error"]["message"], "offline threshold must be between 3 and 30 minutes");
  auto saved = As(admin, "PATCH", "/admin/telegram/preferences", R"({"offline_threshold_minutes":30})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Body(saved)["data"]["notify_daily_summary"], true) << "a refused request changed a flag";
  EXPECT_EQ(Body(saved)["data"]["offline_threshold_minutes"], 30);
  // An empty body is not the same as `{}`: it cannot be parsed and is refused.
  EXPECT_EQ(As(admin, "PATCH", "/admin/telegram/preferences", "").status, 400);

  Say(900, "/adminstatus");
  EXPECT_EQ(SentTo(900).back(), application::telegram::messages::kAdminStatusBound);
  EXPECT_EQ(As(admin, "DELETE", "/admin/telegram/binding").status, 200);
  const auto gone = As(admin, "DELETE", "/admin/telegram/binding");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Body(gone)["error"]["message"], "admin telegram binding not found");
}

// The traffic reminders of the running server on a business clock the test
// moves over March 2025, for a user bound to the bot, with node plans and
// subscriptions written to the stores.
class TelegramRemindersTest : public TelegramAPITest {
 protected:
  // Day, hour and minute are wall-clock values in the business time zone and are put together
  // before the conversion, so `On(10, 12, 5)` is 12:05 business time on 10 March 2025.
  static shared::Instant On(int day, int hour, int minute = 0) {
    using namespace std::chrono;
    return shared::biztime::FromBizLocal(local_days{year{2025} / March / day} + hours(hour) + minutes(minute));
  }

  // A new account bound to the bot in the chat `chat`; its internal id.
  std::uint64_t BoundUser(const std::string& email, std::int64_t chat) {
    // Starts the bot itself, so a test that uses this helper does not call `StartBot` as well.
    StartBot();
    const auto user = NewAccount(email);
    const std::string code = Body(As(user, "GET", "/telegram/binding"))["data"]["verify_code"];
    EXPECT_EQ(Body(Say(chat, "/bind " + code))["message"], "success");
    // The stores take the internal numeric id, so it is read from the database by email.
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    unsigned long long id = 0;
    *conn << "SELECT id FROM users WHERE email = :email", soci::use(email, "email"), soci::into(id);
    return id;
  }

  // The limit goes into the second argument, for example `node-1000`, so plans with different
  // limits differ there too. The plan is stored before it is returned, because `Subscribe` needs
  // its id.
  domain::subscription::PlanPtr NodePlan(const std::string& name, std::uint64_t limit) {
    auto plan = domain::subscription::NewPlan(name, "node-" + std::to_string(limit), "", "node");
    domain::subscription::valueobjects::PlanFeatures features;
    features.SetTrafficLimit(limit);
    plan->UpdateFeatures(features);
    router_->stores->Plans->Create(ctx_, *plan);
    return plan;
  }

  // An active subscription of the user whose period runs from `start` for
  // 30 days.
  domain::subscription::SubscriptionPtr Subscribe(std::uint64_t user_id, const domain::subscription::Plan& plan,
                                                  shared::Instant start) {
    // `plan` must already be stored. Activation and period are set before `Create`, so one write
    // saves them all; the traffic written later is keyed by the id of the returned subscription. A
    // start of 10 March 10:00 gives an end of 9 April.
    auto s = domain::subscription::NewSubscriptionWithSubject("user", user_id, plan.ID(), start,
                                                              start + std::chrono::days(30), false);
    s->Activate();
    s->UpdateCurrentPeriod(start, start + std::chrono::days(30));
    router_->stores->Subscriptions->Create(ctx_, *s);
    return s;
  }

  const shared::Context ctx_ = shared::Context::Background();
  // As a member it is in place before `SetUp` runs and stays until after `TearDown`, so the server
  // under test also starts at 08:00 on 10 March.
  testing::ManualClock clock_{On(10, 8)};
};

// A usage reset: what was reported earlier in its hour is not counted in
// the reminder again, as the quota does not count it.
TEST_F(TelegramRemindersTest, AResetPeriodCountsOnlyWhatCameAfterIt) {
  clock_.Set(On(10, 12, 5));
  const auto plan = NodePlan("Node 1000", 1000);
  const auto s = Subscribe(BoundUser("tg.reset@example.com", 556), *plan, On(10, 9));
  // Uses the server's own Redis configuration, so what the test writes here is what the reminder
  // and the quota read.
  const testing::ProcessTraffic writer(infrastructure::cache::RedisClient::New(cfg_.Redis), testing::QuietLogger());
  auto& buckets = *writer.buckets;

  buckets.Raise(ctx_, s->ID(), "node", 1, 600, 0);  // earlier in the reset's hour
  clock_.Set(On(10, 12, 20));
  router_->subscriptions->UseCases.ResetUsage->Execute(ctx_, s->ID());
  clock_.Set(On(10, 12, 30));
  buckets.Raise(ctx_, s->ID(), "node", 1, 850, 0);
  // Run directly instead of waiting for a schedule, so the reminder sees exactly the clock and the
  // traffic set up above.
  router_->telegram->TelegramService->GetProcessReminderUseCase()->ProcessReminders(ctx_);
  EXPECT_EQ(SentTo(556).back(), application::telegram::BuildTrafficText({{"Node 1000", "node", 850, 1000, 85}}, 80));
}

// A plan's use in the reminder is what its subscriptions' quotas count,
// added up: each from its own period start (one two days ago at 10:00,
// one yesterday afternoon), the plan's type only (forward traffic on the
// node plan left out), every hour once on either side of the last 24
// hours in a day already rolled up, and the node traffic staged and not
// yet moved.
TEST_F(TelegramRemindersTest, APlansUseIsTheSumOfItsSubscriptionsQuotas) {
  namespace sub = domain::subscription;
  // Chosen so that a wrong sum shows. The right total of 31,750 is about 90%. Without the 4,000 of
  // the early hour it would be 27,750, under the 80% threshold; with those counted twice it would
  // be 35,750, over the limit.
  constexpr std::uint64_t kLimit = 35'000;
  const auto plan = NodePlan("Node 35000", kLimit);
  const std::uint64_t user_id = BoundUser("tg.traffic@example.com", 557);
  const auto a = Subscribe(user_id, *plan, On(10, 10));
  const auto b = Subscribe(user_id, *plan, On(11, 15));
  const testing::ProcessTraffic writer(infrastructure::cache::RedisClient::New(cfg_.Redis), testing::QuietLogger());
  // `Raise` is given no time, so the clock has to be moved first for the bytes to land in the
  // intended hour.
  const auto report = [&](shared::Instant at, const sub::Subscription& s, const char* type, std::int64_t bytes) {
    clock_.Set(at);
    writer.buckets->Raise(ctx_, s.ID(), type, 1, bytes, 0);
  };
  // Runs at 03:00 and handles the day before: `roll_up(11)` turns the hours of 10 March into that
  // day's row. It therefore has to follow all reports of that day.
  const auto roll_up = [&](int day) {
    clock_.Set(On(day, 3));
    testing::RollUpYesterday(*router_->usage->Aggregator, ctx_);
  };

  report(On(10, 8), *a, "node", 1'000);  // the start's day, before it
  report(On(10, 14), *a, "node", 2'000);
  report(On(10, 14, 30), *a, "forward_rule", 300);
  roll_up(11);
  // The reminder runs at 12:05 on the 12th, so the 24-hour line falls at 12:05 on the 11th,
  // between this report and the next. `roll_up(12)` then gives the same day a row as well, and
  // each hour must still count once.
  report(On(11, 9), *a, "node", 4'000);   // before the last 24 hours
  report(On(11, 20), *a, "node", 8'000);  // within them, the same day
  report(On(11, 20, 30), *b, "node", 500);
  roll_up(12);
  report(On(12, 10), *a, "node", 16'000);
  report(On(12, 10, 30), *b, "forward_rule", 700);
  clock_.Set(On(12, 11));
  // Written to staging only, and nothing here moves it on, so these 250 bytes are counted only if
  // staging is read too.
  writer.staging->IncrementSubscriptionTraffic(ctx_, 1, b->ID(), 250, 0, {"reminder", 1});

  clock_.Set(On(12, 12, 5));
  // The quota service gives the reference figure. The assertion below pins it to fixed numbers, so
  // that the reminder is not merely compared with a sum that is wrong in the same way.
  std::uint64_t quotas = 0;
  for (const auto& s : {a, b}) {
    const auto quota = router_->usage->QuotaService->GetSubscriptionQuota(ctx_, s->ID());
    ASSERT_TRUE(quota);
    quotas += quota->UsedBytes;
  }
  // The start's whole day from its row, the hours from yesterday on from
  // their buckets; the later period from its own start, staging included.
  ASSERT_EQ(quotas, (3'000u + 4'000 + 8'000 + 16'000) + (500u + 250));
  // The figures just asserted are 31,000 for `a` and 750 for `b`; the 300 and 700 bytes of forward
  // traffic are in neither.
  router_->telegram->TelegramService->GetProcessReminderUseCase()->ProcessReminders(ctx_);
  ASSERT_FALSE(SentTo(557).empty());
  // The reply to the bind is in this chat's list too, so it is the last text that shows the
  // reminder.
  EXPECT_EQ(SentTo(557).back(),
            application::telegram::BuildTrafficText(
                {{"Node 35000", "node", quotas, kLimit, application::telegram::UsagePercent(quotas, kLimit)}}, 80));
}

}  // namespace
}  // namespace tavok
