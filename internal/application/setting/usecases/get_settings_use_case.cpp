/*
 * Builds what administrators see of the settings, reading the store on each call and keeping no
 * cache. Secrets pass through MaskValue or ShownValue before they enter a view. The category view
 * lets a store failure through, while the Telegram view and the token test fall back to the
 * configured values. The token test reports its outcome in the result, so callers check Success
 * and Error rather than catch.
 */
#include "internal/application/setting/usecases/get_settings_use_case.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/setting/usecases/setting_values.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strconv.hpp"

namespace tavok::application::setting {

namespace {

// The mode the bot runs in: by webhook only with a secret (the webhook
// refuses every update without one). A webhook address always exists: the
// configured or stored one, else the server's base URL +
// "/webhooks/telegram".
std::string ModeOf(const std::string& webhook_secret) { return webhook_secret.empty() ? "polling" : "webhook"; }

}  // namespace

GetSettingsUseCase::GetSettingsUseCase(std::shared_ptr<domain::setting::Repository> repo,
                                       shared::config::TelegramConfig telegram,
                                       std::shared_ptr<TelegramConnectionTester> tester, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)),
      telegram_(std::move(telegram)),
      tester_(std::move(tester)),
      log_(shared::logger::Required(std::move(log), "GetSettingsUseCase")) {}

CategorySettingsResponse GetSettingsUseCase::GetByCategory(const shared::Context& ctx,
                                                           const std::string& category) const {
  // The store writes the record of its failure ("failed to get settings by
  // category", with the category): it goes up without a second one.
  const std::vector<domain::setting::SystemSetting> rows = repo_->GetByCategory(ctx, category);
  CategorySettingsResponse out;
  out.Category = category;
  out.Settings.reserve(rows.size());
  for (const auto& s : rows) {
    SystemSettingResponse r;
    r.SID = s.SID();
    r.Category = s.Category();
    r.Key = s.Key();
    // Text read back from storage may not be UTF-8; show it repaired rather than fail the view.
    r.ValueJSON = ShownValue(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.ValueType = s.ValueType().Text();
    r.Description = s.Description();
    // Tells the client that the value is a mask, which must not be sent back as if it were the
    // setting.
    r.IsSensitive = IsSensitiveKey(s.Key());
    r.UpdatedAt = s.UpdatedAt();
    out.Settings.push_back(std::move(r));
  }
  return out;
}

// The view is first filled completely from the configuration, so it can be returned as it stands
// if the store fails; stored rows then replace single fields.
TelegramConfigResponse GetSettingsUseCase::GetTelegramConfig(const shared::Context& ctx) const {
  TelegramConfigResponse view;
  view.Enabled = !telegram_.BotToken.empty();
  view.BotToken = MaskValue(telegram_.BotToken);
  view.WebhookURL = telegram_.WebhookURL;
  view.WebhookSecret = MaskValue(telegram_.WebhookSecret);
  std::string secret = telegram_.WebhookSecret;
  view.Mode = ModeOf(secret);
  // Without a tester the link keeps its default.
  if (tester_) view.BotLink = tester_->GetBotLink();

  std::vector<domain::setting::SystemSetting> rows;
  if (auto failure =
          shared::errors::Capture([&] { rows = repo_->GetByCategory(ctx, domain::setting::kTelegramCategory); })) {
    log_->Warn("failed to get telegram settings from database, using env config", "error", failure);
    return view;
  }
  for (const auto& row : rows) {
    const std::string& key = row.Key();
    // Handled before the HasValue test because an empty stored flag has a meaning here: it shows
    // as disabled even when a token is configured. Text that does not parse leaves the earlier
    // answer alone.
    if (key == "enabled") {
      if (row.Value().empty()) {
        view.Enabled = false;
      } else if (auto enabled = shared::utils::TryParseBool(row.Value())) {
        view.Enabled = *enabled;
      }
    } else if (row.HasValue()) {
      if (key == "bot_token") view.BotToken = MaskValue(row.Value());
      if (key == "webhook_url") view.WebhookURL = row.Value();
      if (key == "webhook_secret") {
        view.WebhookSecret = MaskValue(row.Value());
        // The unmasked secret is kept only to work out the mode and does not enter the view.
        secret = row.Value();
      }
    }
  }
  // Worked out again because a stored secret can change it: with none configured the mode starts
  // as "polling", and a stored one turns it into "webhook".
  view.Mode = ModeOf(secret);
  return view;
}

TelegramTestResult GetSettingsUseCase::TestTelegramConnection(const shared::Context& ctx,
                                                              const std::string& bot_token) const {
  std::string token = bot_token;
  if (token.empty()) {
    // The configured token is put in place first, so it remains if the lookup below throws or
    // finds no value.
    token = telegram_.BotToken;
    std::optional<domain::setting::SystemSetting> stored;
    (void)shared::errors::Capture(
        [&] { stored = repo_->GetByKey(ctx, domain::setting::kTelegramCategory, "bot_token"); });
    if (stored && stored->HasValue()) token = stored->Value();
  }

  TelegramTestResult result;
  // Comes before the tester check, so with neither a token nor a tester the result speaks of the
  // token.
  if (token.empty()) {
    result.Error = "bot token is not configured";
    return result;
  }
  const auto& tester = tester_;
  if (!tester) {
    result.Error = "telegram tester is not available";
    return result;
  }
  std::string username;
  // The tester reports a bad token by throwing; the message is copied into the result and Success
  // is not set.
  if (auto failure = shared::errors::Capture([&] { username = tester->TestConnection(token); })) {
    result.Error = shared::errors::Message(failure);
    return result;
  }
  result.Success = true;
  result.BotUsername = std::move(username);
  return result;
}

}  // namespace tavok::application::setting
