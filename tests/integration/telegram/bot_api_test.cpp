/*
 * Drives the Telegram bot client and its manager against a fake Bot API that records each call, so
 * that the tests judge behaviour by method, token and body. The BotService tests build a client
 * straight from a config. The BotManager tests add Redis, a fake settings store and a log capture,
 * then start, stop and reconfigure managers that run the bot by webhook or by polling. Polled
 * updates go through a relay to a RecordingHandler. Managers built on the same Redis stand for
 * separate server processes, which there settle who polls and who removes the webhook.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/telegram/bot_processes.hpp"
#include "internal/infrastructure/telegram/bot_service.hpp"
#include "internal/infrastructure/telegram/bot_service_manager.hpp"
#include "internal/infrastructure/telegram/polling_service.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_bot_api.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/setting_fakes.hpp"
#include "tests/support/test_env.hpp"

namespace tavok {
namespace {

namespace tgi = infrastructure::telegram;
namespace telegram_app = application::telegram;
using nlohmann::json;

constexpr const char* kBotAPIToken = "123456:test-token";

// With no secret given, setWebhook carries no secret_token, and a manager configured this way
// polls instead of registering a webhook.
shared::config::TelegramConfig Config(const testing::FakeBotAPI& api, std::string secret = "") {
  shared::config::TelegramConfig c;
  c.BotToken = kBotAPIToken;
  c.WebhookSecret = std::move(secret);
  c.APIBaseURL = api.BaseURL();
  return c;
}

// Records the updates polling hands over; `fail_on` makes one fail.
class RecordingHandler : public telegram_app::UpdateHandler {
 public:
  // The default matches none of the update ids queued here, so no update fails unless a test asks
  // for it.
  std::int64_t fail_on = -1;
  void HandleUpdate(const shared::Context&, const telegram_app::Update& u) override {
    std::lock_guard lock(mu_);
    // Recorded before the throw, so an update whose handling fails still shows in IDs().
    ids_.push_back(u.UpdateID);
    if (u.UpdateID == fail_on) throw std::runtime_error("handler failed");
  }
  // Returns a copy made under the lock, because polling goes on handing updates over while the
  // test reads.
  std::vector<std::int64_t> IDs() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> ids_;
};

TEST(BotService, SendsExactlyTheKeysEachMethodNeeds) {
  testing::FakeBotAPI api;
  api.AcceptToken(kBotAPIToken);
  tgi::BotService bot(Config(api));
  EXPECT_EQ(bot.GetBotUsername(), "tavok_test_bot");
  EXPECT_EQ(bot.GetBotLink(), "https://t.me/tavok_test_bot");

  bot.SetWebhook("https://example.com/webhooks/telegram");
  // An empty text and a false alert are left out of the body altogether, as is the null markup of
  // the edit below; q2 shows both keys being sent when they are set.
  bot.AnswerCallbackQuery("q1", "", false);
  bot.AnswerCallbackQuery("q2", "done", true);
  bot.EditMessageReplyMarkup(5, 6, nullptr);
  bot.SendMessageMarkdown(5, "*hi*");
  bot.SendMessageWithInlineKeyboard(5, "x", telegram_app::InlineButton("b", "mute:node:n"));
  bot.DeleteWebhook();
  // A second client, the only one with a secret. It shares the fake with the first, so its calls
  // follow the first client's in the same record.
  tgi::BotService(Config(api, "s3cret")).SetWebhook("https://example.com/w");

  const auto calls = api.Calls();
  std::vector<std::pair<std::string, json>> got;
  for (const auto& c : calls) {
    EXPECT_EQ(c.token, kBotAPIToken);
    // getMe is the client's own lookup of its username and not one of the calls under test; its
    // token is still checked above.
    if (c.method != "getMe") got.emplace_back(c.method, c.body);
  }
  const std::vector<std::pair<std::string, json>> want = {
      {"setWebhook", {{"url", "https://example.com/webhooks/telegram"}}},
      {"answerCallbackQuery", {{"callback_query_id", "q1"}}},
      {"answerCallbackQuery", {{"callback_query_id", "q2"}, {"text", "done"}, {"show_alert", true}}},
      {"editMessageReplyMarkup", {{"chat_id", 5}, {"message_id", 6}}},
      {"sendMessage", {{"chat_id", 5}, {"text", "*hi*"}, {"parse_mode", "Markdown"}}},
      {"sendMessage",
       {{"chat_id", 5},
        {"text", "x"},
        {"parse_mode", "HTML"},
        {"reply_markup", {{"inline_keyboard", {{{{"text", "b"}, {"callback_data", "mute:node:n"}}}}}}}}},
      {"deleteWebhook", nullptr},
      {"setWebhook", {{"url", "https://example.com/w"}, {"secret_token", "s3cret"}}},
  };
  // Compares whole bodies in call order, so a superfluous key or call fails just as a lacking one
  // does.
  EXPECT_EQ(got, want);
  // Looks at the raw text because a null in the parsed body does not by itself show that nothing
  // was sent.
  EXPECT_EQ(api.CallsTo("deleteWebhook").at(0).raw_body, "");
}

TEST(BotService, FailuresNameTheStepAndNeverTheToken) {
  testing::FakeBotAPI api;
  api.AcceptToken(kBotAPIToken);
  tgi::BotService bot(Config(api));
  // The status is 200 and only the body says the call failed, so the client has to judge by "ok"
  // and pass the description on.
  api.FailMethod("sendMessage", 200, R"({"ok":false,"description":"Bad Request: chat not found"})");
  EXPECT_EQ(testing::ErrorText([&] { bot.SendMessage(1, "x"); }), "telegram API error: Bad Request: chat not found");
  // A gateway's HTML page is no JSON: the failure is reported as one of decoding. Only the prefix
  // is compared, since what follows it is the detail of the failure.
  api.FailMethod("sendMessage", 502, "<html>bad gateway</html>");
  EXPECT_EQ(testing::ErrorText([&] { bot.SendMessage(1, "x"); }).rfind("failed to decode response: ", 0), 0u);

  shared::config::TelegramConfig down = Config(api);
  // Nothing is expected to listen on this local port, so the connection fails before any HTTP
  // answer exists.
  down.APIBaseURL = "http://127.0.0.1:1";
  tgi::BotService unreachable(down);
  EXPECT_EQ(unreachable.GetBotLink(), "") << "getMe failed, so the link is unknown";
  const std::string text = testing::ErrorText([&] { unreachable.SendMessage(1, "x"); });
  EXPECT_EQ(text.rfind("failed to send request: ", 0), 0u) << text;
  // The Bot API takes the token as part of the request path, so an error text that quoted the
  // address would carry the token into logs.
  EXPECT_EQ(text.find(kBotAPIToken), std::string::npos) << text;

  // An unknown token: getMe is refused, the link stays empty.
  shared::config::TelegramConfig wrong = Config(api);
  wrong.BotToken = "999:wrong";
  EXPECT_EQ(tgi::BotService(wrong).GetBotUsername(), "");
}

TEST(BotService, LongPollOffsetAndCancellation) {
  testing::FakeBotAPI api;
  api.AcceptToken(kBotAPIToken);
  tgi::BotService bot(Config(api));
  // Only a positive offset is sent: 0 and -3 leave the key out, 5 goes through as it is.
  bot.GetUpdates(0, 1);
  bot.GetUpdates(-3, 1);
  bot.GetUpdates(5, 1);
  auto polls = api.CallsTo("getUpdates");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].body, (json{{"timeout", 1}}));
  EXPECT_EQ(polls[1].body, (json{{"timeout", 1}}));
  EXPECT_EQ(polls[2].body, (json{{"timeout", 1}, {"offset", 5}}));

  // A cancelled context ends a pending poll with a transport failure.
  api.SetPollWait(std::chrono::seconds(20));
  auto [ctx, cancel] = shared::Context::Background().WithCancel();
  // The fake holds the poll for 20 seconds and the request allows 30, so an end after some 200 ms
  // can only come from this cancel. The init-captures are there because a C++17 lambda cannot
  // capture a structured binding by its name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const std::string text = testing::ErrorText([&, c = ctx] { bot.GetUpdatesWithContext(c, 0, 30); });
  canceller.join();
  EXPECT_EQ(text, "failed to send request: context canceled");
}

// Short leases, so that a takeover shows in a fraction of a second.
constexpr infrastructure::cache::LeaseTiming kTestBotLease{std::chrono::milliseconds(600),
                                                           std::chrono::milliseconds(100)};

class BotManager : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    redis_ = infrastructure::cache::RedisClient::New(testing::ScratchRedisConfig());
    api_.AcceptToken(kBotAPIToken);
    // A second valid token, for the tests that change the bot's token or try one out.
    api_.AcceptToken("777:new-token");
    settings_ = std::make_shared<testing::FakeSettingRepository>();
    shared::config::TelegramConfig configured;
    configured.BotToken = kBotAPIToken;
    configured.WebhookSecret = "hook-secret";
    configured.APIBaseURL = api_.BaseURL();
    provider_ = std::make_shared<application::setting::SettingProvider>(settings_, configured, "https://api.example",
                                                                        testing::QuietLogger());
    handler_ = std::make_shared<RecordingHandler>();
    // Bound before any manager starts, so a polled update finds its handler. Every manager from
    // NewManager gets this same relay, and so the same handler.
    updates_->Bind(handler_);
    manager_ = NewManager(provider_);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp ended early, and then there is no manager to stop.
    if (manager_) manager_->Stop();
  }

  // A bot manager as one more server process on the test's Redis would run.
  std::shared_ptr<tgi::BotServiceManager> NewManager(std::shared_ptr<application::setting::SettingProvider> provider) {
    // Each manager gets its own claims and process registry over the shared client, so two of them
    // learn of each other through Redis alone, as separate processes would.
    return std::make_shared<tgi::BotServiceManager>(
        std::move(provider), log_.Logger(), updates_,
        std::make_shared<tgi::RedisBotProcesses>(redis_, std::make_shared<infrastructure::cache::RedisClaims>(redis_)),
        kTestBotLease);
  }

  std::shared_ptr<infrastructure::cache::RedisClient> redis_;

  testing::FakeBotAPI api_;
  std::shared_ptr<testing::FakeSettingRepository> settings_;
  std::shared_ptr<application::setting::SettingProvider> provider_;
  std::shared_ptr<RecordingHandler> handler_;
  std::shared_ptr<tgi::BotServiceManager::UpdateHandlerRelay> updates_ =
      tgi::BotServiceManager::UpdateHandlerRelay::New("telegram polling handler");
  testing::LogCapture log_;
  // Declared after the fake API, the relay and the log capture it works with, so it is destroyed
  // before them.
  std::shared_ptr<tgi::BotServiceManager> manager_;
  const shared::Context ctx_ = shared::Context::Background();
};

TEST_F(BotManager, WebhookModeRegistersTheHookAndCommandsAndStopsCleanly) {
  manager_->Start(ctx_);
  ASSERT_TRUE(manager_->IsRunning());
  const auto hook = api_.CallsTo("setWebhook");
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_EQ(hook[0].body, (json{{"url", "https://api.example/webhooks/telegram"}, {"secret_token", "hook-secret"}}));
  const auto commands = api_.CallsTo("setMyCommands").at(0).body["commands"];
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[0], (json{{"command", "bind"}, {"description", "绑定账户 / Link account"}}));
  EXPECT_EQ(commands[6]["command"], "help");
  EXPECT_EQ(manager_->GetBotLink(), "https://t.me/tavok_test_bot");

  // Starting a running bot changes nothing. Each client built costs one getMe, which is why these
  // tests count getMe calls to count clients.
  manager_->Start(ctx_);
  EXPECT_EQ(api_.CallsTo("getMe").size(), 1u) << "a second start built a second client";
  EXPECT_EQ(log_.WithMessage("telegram bot service already running, skipping start").size(), 1u);

  manager_->Stop();
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_EQ(manager_->GetBotService(), nullptr);
  EXPECT_EQ(api_.CallsTo("deleteWebhook").size(), 1u);

  // Goes through the manager for its client, so once the manager has stopped, a send throws and no
  // request reaches the API.
  tgi::DynamicBotService dynamic(manager_, testing::QuietLogger());
  EXPECT_THROW(dynamic.SendMessage(1, "x"), telegram_app::BotNotRunningError);
  EXPECT_FALSE(dynamic.IsBotRunning());
  EXPECT_TRUE(api_.CallsTo("sendMessage").empty());
}

TEST_F(BotManager, SettingChangesStopRestartOrLeaveTheBot) {
  struct Case {
    std::string category;
    json changes;
    bool running_after;
    std::size_t new_clients;  // getMe calls the change caused
  };
  // Other categories and unrelated telegram keys leave the bot alone. A true "enabled" restarts
  // it, while a false one stops it even when a new token comes with it.
  const std::vector<Case> cases = {
      {"general", {{"bot_token", "x"}}, true, 0},
      {"telegram", {{"theme", "dark"}}, true, 0},
      {"telegram", {{"enabled", true}}, true, 1},
      {"telegram", {{"enabled", false}, {"bot_token", "777:new-token"}}, false, 0},
      {"telegram", {{"enabled", "false"}}, true, 1},  // a text is no flag: a restart
  };
  for (const auto& c : cases) {
    manager_->Start(ctx_);
    // Counted after Start, so that only the clients the change itself builds are compared: a
    // restart gives 1, a stop or an ignored change 0.
    const auto before = api_.CallsTo("getMe").size();
    // The table never writes to the settings store, so a restart still finds the bot enabled
    // there. That is why the text "false" ends with a running bot.
    manager_->OnSettingChange(ctx_, c.category, c.changes);
    EXPECT_EQ(manager_->IsRunning(), c.running_after) << c.changes;
    EXPECT_EQ(api_.CallsTo("getMe").size() - before, c.new_clients) << c.changes;
    manager_->Stop();
  }

  // Disabled in the settings: a restart leaves the bot stopped.
  settings_->Put("telegram", "enabled", "bool", "false");
  manager_->Start(ctx_);
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_EQ(log_.WithMessage("telegram bot is disabled, not starting service").size(), 1u);
  settings_->Put("telegram", "enabled", "bool", "true");
  settings_->Put("telegram", "bot_token", "string", "777:new-token");
  // The bot is stopped at this point, so a change of token starts it as well as restarting it. The
  // change does not mention "enabled"; that comes from the store, which therefore has to be
  // written first.
  manager_->OnSettingChange(ctx_, "telegram", {{"bot_token", "777:new-token"}});
  ASSERT_TRUE(manager_->IsRunning());
  EXPECT_EQ(api_.Calls().back().token, "777:new-token");
}

TEST_F(BotManager, RefusedWebhookLeavesTheClientButNotRunning) {
  api_.FailMethod("setWebhook", 400, R"({"ok":false,"description":"Bad Request: bad webhook"})");
  EXPECT_EQ(testing::ErrorText([&] { manager_->Start(ctx_); }), "telegram API error: Bad Request: bad webhook");
  EXPECT_FALSE(manager_->IsRunning());
  // The client outlives the failed start, so having a client does not mean the bot runs;
  // IsRunning() has to be asked.
  EXPECT_NE(manager_->GetBotService(), nullptr);
  // The webhook is registered before the commands, so a refusal there ends the start before they
  // are sent.
  EXPECT_TRUE(api_.CallsTo("setMyCommands").empty());

  // Tries the token it is given, not the configured one, and works while the bot is not running.
  EXPECT_EQ(manager_->TestConnection("777:new-token"), "tavok_test_bot");
  EXPECT_EQ(testing::ErrorText([&] { manager_->TestConnection("1:bad"); }),
            "failed to get bot info, token may be invalid");
  EXPECT_EQ(testing::ErrorText([&] { manager_->TestConnection(""); }), "bot token is empty");
}

TEST_F(BotManager, PollingModeHandsEveryUpdateOnceInOrder) {
  settings_->Put("telegram", "webhook_url", "string", "");
  // The provider derives a webhook address from the base URL; without one
  // the bot polls.
  provider_ =
      std::make_shared<application::setting::SettingProvider>(settings_, Config(api_), "", testing::QuietLogger());
  // Replaces the manager SetUp built, which was never started and so has nothing to stop.
  manager_ = NewManager(provider_);
  handler_->fail_on = 7;
  api_.SetPollWait(std::chrono::milliseconds(50));
  // Update 7 fails in the handler and 9 does not. The next offset is the highest id plus one, 9 +
  // 1 = 10, so neither is asked for again.
  api_.QueueUpdates(json::array({{{"update_id", 7}}, {{"update_id", 9}, {"message", {{"message_id", 1}}}}}));
  manager_->Start(ctx_);
  ASSERT_TRUE(manager_->IsRunning());
  ASSERT_NE(manager_->GetPollingService(), nullptr);

  // The second poll asks for what follows the batch, so by then both updates have been handed over
  // and IDs() needs no wait of its own.
  const auto polls = api_.WaitForCalls("getUpdates", 2);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].body, (json{{"timeout", 30}}));
  EXPECT_EQ(polls[1].body, (json{{"timeout", 30}, {"offset", 10}})) << "a failed update held the offset back";
  EXPECT_EQ(handler_->IDs(), (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(api_.CallsTo("deleteWebhook").size(), 1u) << "the poller starts by removing the webhook";

  api_.SetPollWait(std::chrono::seconds(20));
  // The poller's own deleteWebhook at its start is already in this count; Stop must not add
  // another.
  const auto calls_before_stop = api_.CallsTo("deleteWebhook").size();
  manager_->Stop();  // does not wait out a pending poll
  EXPECT_EQ(api_.CallsTo("deleteWebhook").size(), calls_before_stop) << "polling mode has no webhook to delete";

  // A new service starts without an offset.
  api_.SetPollWait(std::chrono::milliseconds(50));
  manager_->Start(ctx_);
  const auto after = api_.WaitForCalls("getUpdates", polls.size() + 1);
  bool fresh = false;
  // The old service may have polled with its offset after `polls` was taken, so the loop accepts
  // any later poll without one rather than looking at a fixed index.
  for (std::size_t i = polls.size(); i < after.size(); ++i) fresh = fresh || !after[i].body.contains("offset");
  EXPECT_TRUE(fresh);
}

TEST_F(BotManager, RunsByWebhookOnlyWithASecret) {
  // The webhook answers 503 to every update without a secret: a bot that
  // registered one there would hear nothing.
  struct Case {
    const char* name;
    std::string configured_secret;
    std::string stored_url;
    bool webhook;
  };
  const std::vector<Case> cases = {
      {"secret, default address", "hook-secret", "", true},
      {"secret, stored address", "hook-secret", "https://hooks.example.com/tg", true},
      {"no secret, default address", "", "", false},
      {"no secret, stored address", "", "https://hooks.example.com/tg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls of the row before, which would otherwise count towards this one.
    api_.Reset();
    api_.SetPollWait(std::chrono::milliseconds(50));
    settings_->Put("telegram", "webhook_url", "string", c.stored_url);
    // The secret comes from the configuration and the address from the store, so each row needs a
    // provider of its own. An empty stored address falls back to the one made from the base URL.
    auto provider = std::make_shared<application::setting::SettingProvider>(
        settings_, Config(api_, c.configured_secret), "https://api.example", testing::QuietLogger());
    auto manager = NewManager(provider);
    manager->Start(ctx_);
    ASSERT_TRUE(manager->IsRunning());
    if (c.webhook) {
      ASSERT_EQ(api_.CallsTo("setWebhook").size(), 1u);
      EXPECT_EQ(api_.CallsTo("setWebhook")[0].body["secret_token"], c.configured_secret);
      EXPECT_EQ(manager->GetPollingService(), nullptr);
    } else {
      EXPECT_TRUE(api_.CallsTo("setWebhook").empty());
      EXPECT_NE(manager->GetPollingService(), nullptr);
      EXPECT_FALSE(api_.WaitForCalls("getUpdates", 1).empty()) << "the bot does not poll";
    }
    // This manager is unknown to TearDown. Stopping it also gives up the polling, of which one
    // process at a time has the right: the last two rows both poll, and the second would otherwise
    // have to wait.
    manager->Stop();
  }
}

TEST_F(BotManager, OneProcessPollsAndAnotherTakesOverWhenItStops) {
  // Two server processes of one bot, told apart by the Bot API address each
  // reaches (the same bot behind both).
  testing::FakeBotAPI other_api;
  other_api.AcceptToken(kBotAPIToken);
  api_.SetPollWait(std::chrono::milliseconds(50));
  other_api.SetPollWait(std::chrono::milliseconds(50));
  const auto polling = [&](const testing::FakeBotAPI& api) {
    return std::make_shared<application::setting::SettingProvider>(settings_, Config(api), "", testing::QuietLogger());
  };
  manager_ = NewManager(polling(api_));
  manager_->Start(ctx_);
  // The first process must be polling before the second starts, or either of them could win.
  ASSERT_FALSE(api_.WaitForCalls("getUpdates", 1).empty());
  auto second = NewManager(polling(other_api));
  second->Start(ctx_);
  // A process that waits for its turn to poll counts as running too.
  ASSERT_TRUE(second->IsRunning());
  // Two seconds against a lease of 600 ms: had the first process not kept renewing it, the second
  // would have taken over by now.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // three leases
  EXPECT_TRUE(other_api.CallsTo("getUpdates").empty()) << "two processes poll one bot";
  EXPECT_TRUE(other_api.CallsTo("deleteWebhook").empty()) << "a waiting process touched the bot";

  manager_->Stop();
  // Taken once Stop has returned; any later poll on this address would come from a process that
  // should be silent.
  const auto stopped = api_.CallsTo("getUpdates").size();
  EXPECT_TRUE(testing::Eventually([&] { return !other_api.CallsTo("getUpdates").empty(); }, std::chrono::seconds(2)))
      << "the poller given back was not taken over";
  EXPECT_EQ(other_api.CallsTo("deleteWebhook").size(), 1u) << "the new poller starts by removing the webhook";
  // Spans several of the 50 ms polls, so a poller still at work would show in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(api_.CallsTo("getUpdates").size(), stopped) << "the stopped process polled on";
  second->Stop();
}

TEST_F(BotManager, TheLastProcessInWebhookModeRemovesTheWebhook) {
  // The fixture's bot runs by webhook (a secret and the default address).
  auto second = NewManager(provider_);
  manager_->Start(ctx_);
  second->Start(ctx_);
  ASSERT_TRUE(manager_->IsRunning() && second->IsRunning());
  // Each process registers the webhook on its own start; only the removal depends on the others.
  EXPECT_EQ(api_.CallsTo("setWebhook").size(), 2u);

  manager_->Stop();
  EXPECT_TRUE(api_.CallsTo("deleteWebhook").empty()) << "a process removed the webhook another one serves";
  EXPECT_EQ(log_.WithMessage("telegram webhook kept: other server processes run the bot").size(), 1u);
  // With the first process gone, no other is left in Redis, so this stop is the one that deletes
  // the webhook.
  second->Stop();
  EXPECT_EQ(api_.CallsTo("deleteWebhook").size(), 1u) << "the last process left the webhook behind";
}

}  // namespace
}  // namespace tavok
