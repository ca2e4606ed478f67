/*
 * Checks how settings are read, shown and changed over one fake repository. SettingProvider lays
 * stored rows over the configured Telegram values and tells subscribers about changes;
 * GetSettingsUseCase builds masked views and runs the connection test; UpdateSettingsUseCase
 * writes rows and then sends the change out through a provider. SettingProviderTest supplies the
 * repository and the captured log, and the fixtures for the two use cases derive from it. Tests
 * prepare rows with Put or break the store with fail_reads, then compare results, rows, notices
 * and log entries.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/usecases/get_settings_use_case.hpp"
#include "internal/application/setting/usecases/update_settings_use_case.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/setting_fakes.hpp"

namespace tavok::application::setting {
namespace {

using nlohmann::json;
using testing::FakeSettingRepository;
using testing::FakeTelegramTester;
using testing::RecordingSubscriber;

const shared::Context kCtx = shared::Context::Background();

// Builds the values that come from configuration and not from the store. An empty string stands
// for "not configured".
shared::config::TelegramConfig Configured(std::string token, std::string url = "", std::string secret = "") {
  shared::config::TelegramConfig cfg;
  cfg.BotToken = std::move(token);
  cfg.WebhookURL = std::move(url);
  cfg.WebhookSecret = std::move(secret);
  return cfg;
}

class SettingProviderTest : public ::testing::Test {
 protected:
  // Each call makes a new provider over whatever repo_ points to at that moment, so a test that
  // swaps repo_ has to call this again. The base address is what the default webhook address is
  // built from.
  SettingProvider Provider(shared::config::TelegramConfig cfg = {}) {
    return SettingProvider(repo_, std::move(cfg), "https://api.example.com", log_.Logger());
  }
  std::shared_ptr<FakeSettingRepository> repo_ = std::make_shared<FakeSettingRepository>();
  testing::LogCapture log_;
};

TEST_F(SettingProviderTest, TypedReadsFallBackToTheDefault) {
  repo_->Put("general", "empty", "string", "");
  repo_->Put("general", "name", "string", "tavok");
  // A leading plus sign is accepted, giving 12, while "12x" below is not read as 12 but falls back
  // to the caller's default.
  repo_->Put("general", "count", "int", "+12");
  repo_->Put("general", "broken", "int", "12x");
  repo_->Put("general", "flag", "bool", "yes");
  repo_->Put("general", "on", "string", "T");
  const SettingProvider p = Provider();

  EXPECT_EQ(p.GetString(kCtx, "general", "missing", "dflt"), "dflt");
  EXPECT_EQ(p.GetString(kCtx, "general", "empty", "dflt"), "dflt");
  EXPECT_EQ(p.GetString(kCtx, "general", "name", "dflt"), "tavok");
  EXPECT_EQ(p.GetInt(kCtx, "general", "count", 7), 12);
  EXPECT_EQ(p.GetInt(kCtx, "general", "broken", 7), 7);
  // "yes" is not a readable flag. Asking with both defaults proves that the answer is the default
  // and not a parsed value.
  EXPECT_TRUE(p.GetBool(kCtx, "general", "flag", true));
  EXPECT_FALSE(p.GetBool(kCtx, "general", "flag", false));
  // The row is of type string, yet its "T" reads as true: the text decides, not the row's type.
  EXPECT_TRUE(p.GetBool(kCtx, "general", "on", false));

  // With the store failing, even a name that exists yields the default, and nothing is thrown.
  repo_->fail_reads = true;
  EXPECT_EQ(p.GetString(kCtx, "general", "name", "dflt"), "dflt");
}

TEST_F(SettingProviderTest, TelegramEnabledNeedsAToken) {
  struct Case {
    const char* name;
    const char* configured_token;
    // No value means that no row exists; an empty string means a row with empty text. The cases
    // below need both.
    std::optional<std::string> stored_enabled;
    std::optional<std::string> stored_token;
    bool want;
  };
  // A token from either side turns Telegram on by default, and a stored "false" overrides that.
  // Empty stored texts count as absent: with "111:cfg" configured and an empty enabled row, the
  // default stays true.
  const Case cases[] = {
      {"nothing anywhere", "", std::nullopt, std::nullopt, false},
      {"configured token only", "111:cfg", std::nullopt, std::nullopt, true},
      {"stored token only", "", std::nullopt, "222:db", true},
      {"stored false beats a token", "111:cfg", "false", "222:db", false},
      {"stored empty enabled keeps the default", "111:cfg", "", std::nullopt, true},
      {"stored empty token falls back to the file", "111:cfg", "true", "", true},
  };
  for (const Case& c : cases) {
    // A new repository per case, so that a row stored by one case is not seen by the next.
    repo_ = std::make_shared<FakeSettingRepository>();
    if (c.stored_enabled) repo_->Put("telegram", "enabled", "bool", *c.stored_enabled);
    if (c.stored_token) repo_->Put("telegram", "bot_token", "string", *c.stored_token);
    EXPECT_EQ(Provider(Configured(c.configured_token)).IsTelegramEnabled(kCtx), c.want) << c.name;
  }
}

TEST_F(SettingProviderTest, EffectiveTelegramConfigLaysStoredValuesOverTheFile) {
  repo_->Put("telegram", "bot_token", "string", "222:db");
  // An empty stored secret does not blank out the configured one: "file-secret" is still in effect
  // below.
  repo_->Put("telegram", "webhook_secret", "string", "");
  const auto cfg = Provider(Configured("111:cfg", "", "file-secret")).GetTelegramConfig(kCtx);
  EXPECT_EQ(cfg.BotToken, "222:db");
  EXPECT_EQ(cfg.WebhookSecret, "file-secret");
  // Neither side gives a webhook address, so it is the base address followed by
  // /webhooks/telegram.
  EXPECT_EQ(cfg.WebhookURL, "https://api.example.com/webhooks/telegram");

  repo_->Put("telegram", "webhook_url", "string", "https://hooks.example.com/tg");
  EXPECT_EQ(Provider().GetTelegramConfig(kCtx).WebhookURL, "https://hooks.example.com/tg");

  // The store failing leaves the file's values and says so.
  repo_->fail_reads = true;
  const auto fallback = Provider(Configured("111:cfg")).GetTelegramConfig(kCtx);
  EXPECT_EQ(fallback.BotToken, "111:cfg");
  // Exactly one entry: the two earlier reads worked and logged no such warning.
  EXPECT_EQ(log_.WithMessage("failed to get telegram settings from database, using env config").size(), 1u);
}

TEST_F(SettingProviderTest, EverySubscriberHearsAndTheLastFailureComesBack) {
  SettingProvider p = Provider();
  // Subscribed first and failing, so it shows that the error does not keep the second subscriber
  // from being told.
  auto first = std::make_shared<RecordingSubscriber>("first broke");
  auto second = std::make_shared<RecordingSubscriber>();
  p.Subscribe(first);
  p.Subscribe(second);
  const json changes = {{"enabled", false}};
  EXPECT_EQ(testing::ErrorText([&] { p.NotifyChange(kCtx, "telegram", changes); }), "first broke");
  ASSERT_EQ(second->Notices().size(), 1u);
  EXPECT_EQ(second->Notices()[0].category, "telegram");
  EXPECT_EQ(second->Notices()[0].changes, changes);
  EXPECT_EQ(log_.WithMessage("subscriber failed to handle setting change").size(), 1u);

  auto third = std::make_shared<RecordingSubscriber>("third broke");
  p.Subscribe(third);
  // Now two subscribers fail in the same round, and the later one's error is the one that comes
  // back.
  EXPECT_EQ(testing::ErrorText([&] { p.NotifyChange(kCtx, "telegram", changes); }), "third broke");
  EXPECT_EQ(first->Notices().size(), 2u);

  // Unsubscribe removes one entry of that very object.
  p.Subscribe(second);
  // The list holds first, second, third and second again. Removing second once leaves three
  // entries, and a newly made subscriber matches none of them, so the count stays 3.
  p.Unsubscribe(second);
  p.Unsubscribe(std::make_shared<RecordingSubscriber>());
  EXPECT_EQ(p.SubscriberCount(), 3u);
  p.Unsubscribe(first);
  p.Unsubscribe(third);
  EXPECT_EQ(testing::ErrorText([&] { p.NotifyChange(kCtx, "general", json::object()); }), "<no error>");
  // Two notices from the earlier rounds and one from this one. A second entry left in the list
  // would have made it four.
  EXPECT_EQ(second->Notices().size(), 3u);
}

// A subscriber that changes the list while it is being told.
class SelfRemovingSubscriber : public SettingChangeSubscriber {
 public:
  // Not owned: the provider must live for as long as notices can arrive.
  SettingProvider* provider = nullptr;
  // Unsubscribe takes a shared pointer to the very object. Holding one to itself forms a cycle, so
  // the object is not freed until self is reset.
  std::shared_ptr<SettingChangeSubscriber> self;
  int calls = 0;
  void OnSettingChange(const shared::Context&, const std::string&, const json&) override {
    ++calls;
    provider->Unsubscribe(self);
  }
};

TEST_F(SettingProviderTest, ASubscriberMayUnsubscribeWhileBeingTold) {
  SettingProvider p = Provider();
  auto s = std::make_shared<SelfRemovingSubscriber>();
  s->provider = &p;
  s->self = s;
  p.Subscribe(s);
  // The subscriber removes itself during this call, so the list changes while the provider is
  // still notifying. The next call then reaches nobody, and calls stays at 1.
  p.NotifyChange(kCtx, "telegram", json::object());
  p.NotifyChange(kCtx, "telegram", json::object());
  EXPECT_EQ(s->calls, 1);
  // Breaks the cycle so that the object is freed when s goes out of scope.
  s->self.reset();
}

class GetSettingsTest : public SettingProviderTest {
 protected:
  // Without a tester the view cannot ask for the bot's name and leaves the link empty.
  GetSettingsUseCase View(shared::config::TelegramConfig cfg = {},
                          std::shared_ptr<TelegramConnectionTester> tester = nullptr) {
    return GetSettingsUseCase(repo_, std::move(cfg), std::move(tester), log_.Logger());
  }
};

TEST_F(GetSettingsTest, TelegramViewMasksAndDiffersFromTheProviderWhereItShould) {
  // Nothing stored: the file decides. The view shows no default webhook
  // address, but the bot runs by webhook (at the default address) because
  // a secret is configured.
  auto bare = View(Configured("1234567", "", "123456")).GetTelegramConfig(kCtx);
  EXPECT_TRUE(bare.Enabled);
  // Masking depends on length: seven characters become "***...***", while the six of the secret
  // become just "***", so nothing of a short value shows.
  EXPECT_EQ(bare.BotToken, "***...***");
  EXPECT_EQ(bare.WebhookSecret, "***");
  EXPECT_EQ(bare.WebhookURL, "");
  EXPECT_EQ(bare.Mode, "webhook");
  EXPECT_EQ(bare.BotLink, "");

  // The provider treats an empty stored flag as absent and keeps its default, but this view shows
  // it as false.
  repo_->Put("telegram", "enabled", "bool", "");
  repo_->Put("telegram", "bot_token", "string", "123456");
  repo_->Put("telegram", "webhook_url", "string", "https://hooks.example.com/tg");
  // The stored six-character token wins over the seven-character configured one, which is visible
  // in the shorter mask.
  auto stored = View(Configured("1234567"), std::make_shared<FakeTelegramTester>()).GetTelegramConfig(kCtx);
  EXPECT_FALSE(stored.Enabled);  // an empty stored flag shows false
  EXPECT_EQ(stored.BotToken, "***");
  EXPECT_EQ(stored.WebhookURL, "https://hooks.example.com/tg");
  EXPECT_EQ(stored.Mode, "polling") << "a webhook without a secret could take no update: the bot polls";
  EXPECT_EQ(stored.BotLink, "https://t.me/tavok_bot");
  // With an address and a secret both stored, webhook mode becomes possible.
  repo_->Put("telegram", "webhook_secret", "string", "stored-secret");
  EXPECT_EQ(View(Configured("1234567")).GetTelegramConfig(kCtx).Mode, "webhook");

  repo_->fail_reads = true;
  // The rows cannot be read, so the stored flag has no say, and the configured token alone makes
  // it enabled.
  EXPECT_TRUE(View(Configured("1234567")).GetTelegramConfig(kCtx).Enabled);
}

// The token is taken from the argument, then from the store, then from the configuration, skipping
// empty ones. Failures come back inside the result and are not thrown, so the error text is
// compared directly.
TEST_F(GetSettingsTest, ConnectionTestPicksTheTokenAndReportsEveryFailureInTheResult) {
  auto tester = std::make_shared<FakeTelegramTester>();
  struct Case {
    const char* name;
    const char* given;
    const char* configured;
    std::optional<std::string> stored;
    bool with_tester;
    const char* tested;  // the token the tester saw; "" when it was not asked
    bool success;
    const char* error;
  };
  const Case cases[] = {
      {"no token anywhere", "", "", std::nullopt, true, "", false, "bot token is not configured"},
      {"no tester", "123:good", "", std::nullopt, false, "", false, "telegram tester is not available"},
      {"the given token wins", "123:good", "999:cfg", "888:db", true, "123:good", true, ""},
      {"stored over configured", "", "999:cfg", "888:db", true, "888:db", false,
       "failed to get bot info, token may be invalid"},
      {"empty stored falls back", "", "123:good", "", true, "123:good", true, ""},
  };
  for (const Case& c : cases) {
    repo_ = std::make_shared<FakeSettingRepository>();
    if (c.stored) repo_->Put("telegram", "bot_token", "string", *c.stored);
    // The tester is shared by the cases, so the tokens it recorded have to be cleared for front()
    // to show this case's token.
    tester->tested.clear();
    const TelegramTestResult r =
        View(Configured(c.configured), c.with_tester ? tester : nullptr).TestTelegramConnection(kCtx, c.given);
    EXPECT_EQ(r.Success, c.success) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.BotUsername, c.success ? "tavok_bot" : "") << c.name;
    // An empty expected token means that the call was refused before the tester was asked.
    EXPECT_EQ(tester->tested.empty() ? "" : tester->tested.front(), c.tested) << c.name;
  }
}

TEST_F(GetSettingsTest, CategoryViewShowsTypedValuesAndMasksSecrets) {
  repo_->Put("general", "retries", "int", "3");
  // Stored as an int on purpose: the value is masked all the same, and comes out as a JSON string
  // and not a number.
  repo_->Put("general", "password", "int", "12345678");
  const auto view = View().GetByCategory(kCtx, "general");
  EXPECT_EQ(view.Category, "general");
  ASSERT_EQ(view.Settings.size(), 2u);
  // "password" is listed first although it was stored second.
  EXPECT_EQ(view.Settings[0].Key, "password");
  EXPECT_EQ(view.Settings[0].ValueJSON, "\"***...***\"");
  EXPECT_TRUE(view.Settings[0].IsSensitive);
  // Text "3" in an int row is shown as the bare number, without quotes.
  EXPECT_EQ(view.Settings[1].ValueJSON, "3");
  EXPECT_FALSE(view.Settings[1].IsSensitive);
  // An unknown category gives an empty view, not an error.
  EXPECT_TRUE(View().GetByCategory(kCtx, "nothing").Settings.empty());
}

class UpdateSettingsTest : public SettingProviderTest {
 protected:
  // The use case and the test share this provider, so notices sent after a write land in
  // subscriber_. That member is already constructed when SetUp runs, although it is declared below
  // provider_.
  void SetUp() override {
    provider_ = std::make_shared<SettingProvider>(repo_, shared::config::TelegramConfig{}, "", log_.Logger());
    provider_->Subscribe(subscriber_);
  }
  // The transactions come from the same fake repository that holds the rows.
  UpdateSettingsUseCase UseCase() {
    return UpdateSettingsUseCase(repo_, provider_, repo_->Transactions(), log_.Logger());
  }

  std::shared_ptr<SettingProvider> provider_;
  std::shared_ptr<RecordingSubscriber> subscriber_ = std::make_shared<RecordingSubscriber>();
};

TEST_F(UpdateSettingsTest, NewKeysTakeTheTypeOfTheirFirstValue) {
  const json values = json::parse(R"({"count": 3, "on": false, "name": "x", "list": [1, 2], "obj": {"a": 1}})");
  UseCase().UpdateCategorySettings(kCtx, "general", values, 42);
  const std::pair<const char*, const char*> want[] = {
      {"count", "int"}, {"on", "bool"}, {"name", "string"}, {"list", "json"}, {"obj", "json"}};
  for (const auto& [key, type] : want) {
    const auto row = repo_->Row("general", key);
    ASSERT_TRUE(row) << key;
    EXPECT_EQ(row->ValueType().Text(), type) << key;
    EXPECT_EQ(row->UpdatedBy(), 42u) << key;
    // A newly created row stands at version 2 after a single update call, not at 1.
    EXPECT_EQ(row->Version(), 2) << key;
  }
  // Five keys in one call make one notice, carrying the whole set of values.
  ASSERT_EQ(subscriber_->Notices().size(), 1u);
  EXPECT_EQ(subscriber_->Notices()[0].changes, values);
}

TEST_F(UpdateSettingsTest, RefusalsWriteNothingAndTellNobody) {
  repo_->Put("general", "retries", "int", "3");
  struct Case {
    const char* name;
    const char* category;
    const char* values;
    const char* want;
  };
  // One key and one category of 101 characters; both are refused with the same message.
  const std::string long_key(101, 'k');
  const std::string long_category(101, 'c');
  // A JSON object walks its keys in sorted order, so the valid "aaa" comes before the bad
  // "retries". That "aaa" is absent afterwards shows that a bad value leaves nothing of its batch
  // behind. A fraction such as 3.7 is refused and not cut down to 3.
  const Case cases[] = {
      {"text for an int", "general", R"({"aaa": "first", "retries": "three"})", "400 invalid value type"},
      {"fraction for an int", "general", R"({"aaa": "first", "retries": 3.7})", "400 invalid value type"},
      {"fraction for a new key", "general", R"({"zzz": 0.5})", "400 invalid value type"},
      {"empty key", "general", R"({"aaa": "first", "": 1})", "400 invalid setting key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::Outcome([&] { UseCase().UpdateCategorySettings(kCtx, c.category, json::parse(c.values), 1); }),
              c.want)
        << c.name;
    EXPECT_FALSE(repo_->Row("general", "aaa")) << c.name;
    EXPECT_FALSE(repo_->Row("general", "zzz")) << c.name;
    EXPECT_EQ(repo_->Row("general", "retries")->Value(), "3") << c.name;
  }
  EXPECT_EQ(testing::Outcome([&] {
              // The nested braces build a JSON object with the single member long_key, not an
              // array.
              UseCase().UpdateCategorySettings(kCtx, "general", {{long_key, 1}}, 1);
            }),
            "400 invalid setting key");
  EXPECT_EQ(testing::Outcome([&] {
              UseCase().UpdateCategorySettings(kCtx, long_category, {{"k", 1}}, 1);
            }),
            "400 invalid setting key");
  EXPECT_TRUE(subscriber_->Notices().empty());

  // Nothing to write is no change: no notice either.
  UseCase().UpdateCategorySettings(kCtx, "general", json::object(), 1);
  EXPECT_TRUE(subscriber_->Notices().empty());
}

TEST_F(UpdateSettingsTest, AStoreFailureIsWrappedWithTheKey) {
  // Breaking reads is enough to make an update fail. The error names category and key together,
  // here "general.k", and keeps the store's text.
  repo_->fail_reads = true;
  EXPECT_EQ(testing::Outcome([&] {
              UseCase().UpdateCategorySettings(kCtx, "general", {{"k", 1}}, 1);
            }),
            "plain failed to update setting general.k: store unavailable");
  EXPECT_EQ(log_.WithMessage("failed to update setting").size(), 1u);
}

TEST_F(UpdateSettingsTest, TelegramConfigWritesThePresentFieldsAndNotifiesOnce) {
  // Only fields that are set are written and reported. Enabled is set to false here, which still
  // counts as present.
  UpdateTelegramConfigRequest only_enabled;
  only_enabled.Enabled = false;
  UseCase().UpdateTelegramConfig(kCtx, only_enabled, 5);
  ASSERT_EQ(subscriber_->Notices().size(), 1u);
  EXPECT_EQ(subscriber_->Notices()[0].category, "telegram");
  EXPECT_EQ(subscriber_->Notices()[0].changes, json({{"enabled", false}}));
  EXPECT_EQ(repo_->Row("telegram", "enabled")->Value(), "false");

  // A present empty token stores an empty value, so the file's token applies
  // again.
  UpdateTelegramConfigRequest clear;
  clear.BotToken = "";
  clear.WebhookURL = "https://hooks.example.com/tg";
  UseCase().UpdateTelegramConfig(kCtx, clear, 5);
  EXPECT_EQ(subscriber_->Notices().back().changes,
            json({{"bot_token", ""}, {"webhook_url", "https://hooks.example.com/tg"}}));
  // Uses a provider of its own, because the fixture's provider_ has no configured token to fall
  // back to.
  EXPECT_EQ(SettingProvider(repo_, Configured("111:cfg"), "", log_.Logger()).GetTelegramConfig(kCtx).BotToken,
            "111:cfg");

  // A request with no field set sends no notice, so the count stays at 2.
  UseCase().UpdateTelegramConfig(kCtx, UpdateTelegramConfigRequest{}, 5);
  EXPECT_EQ(subscriber_->Notices().size(), 2u);

  // "enabled" stored as text by a category write refuses a flag.
  repo_->Put("telegram", "enabled", "string", "on");
  UpdateTelegramConfigRequest both;
  // The token alone would be valid, but it shares the request with a flag that the string row
  // refuses. The stored token must stay at the empty value written earlier, and no third notice
  // may go out.
  both.BotToken = "new";
  both.Enabled = true;
  EXPECT_EQ(testing::Outcome([&] { UseCase().UpdateTelegramConfig(kCtx, both, 5); }), "400 invalid value type");
  EXPECT_EQ(repo_->Row("telegram", "bot_token")->Value(), "");
  EXPECT_EQ(subscriber_->Notices().size(), 2u);
}

TEST_F(UpdateSettingsTest, AFailingNoticeDoesNotFailTheWrite) {
  // The write is already done when subscribers hear of it, so a failing one is logged and the
  // caller still gets "ok".
  provider_->Subscribe(std::make_shared<RecordingSubscriber>("bot restart failed"));
  EXPECT_EQ(testing::Outcome([&] {
              UseCase().UpdateCategorySettings(kCtx, "telegram", {{"enabled", true}}, 1);
            }),
            "ok");
  EXPECT_EQ(log_.WithMessage("failed to notify setting changes").size(), 1u);
}

}  // namespace
}  // namespace tavok::application::setting
