/*
 * Answers typed setting reads from the repository and fans settings changes out to subscribers.
 * The typed getters share one lookup that turns a failed, missing or empty read into no value, so
 * each has a single path to its default. The Telegram configuration is built afresh on each call:
 * a copy of the values given at construction, overlaid with stored rows. The subscriber list is
 * the only state that changes after construction, and the lock covers nothing else.
 */
#include "internal/application/setting/services/setting_provider.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strconv.hpp"

namespace tavok::application::setting {

SettingProvider::SettingProvider(std::shared_ptr<domain::setting::Repository> repo,
                                 shared::config::TelegramConfig telegram, std::string api_base_url,
                                 shared::logger::LoggerPtr log)
    : repo_(std::move(repo)),
      telegram_(std::move(telegram)),
      api_base_url_(std::move(api_base_url)),
      log_(shared::logger::Required(std::move(log), "SettingProvider")) {}

// A thrown read, an absent row and a row without a value all come back as nullopt, so a caller
// cannot tell them apart.
std::optional<domain::setting::SystemSetting> SettingProvider::Lookup(const shared::Context& ctx,
                                                                      std::string_view category,
                                                                      std::string_view key) const {
  std::optional<domain::setting::SystemSetting> found;
  if (shared::errors::Capture([&] { found = repo_->GetByKey(ctx, category, key); })) return std::nullopt;
  if (found && !found->HasValue()) return std::nullopt;
  return found;
}

std::string SettingProvider::GetString(const shared::Context& ctx, std::string_view category, std::string_view key,
                                       std::string default_value) const {
  const auto s = Lookup(ctx, category, key);
  return s ? s->GetStringValue() : std::move(default_value);
}

std::int64_t SettingProvider::GetInt(const shared::Context& ctx, std::string_view category, std::string_view key,
                                     std::int64_t default_value) const {
  const auto s = Lookup(ctx, category, key);
  if (!s) return default_value;
  // With a default of 30, a stored "15" gives 15 and a stored "abc" gives 30.
  return shared::utils::TryParseInt(s->Value()).value_or(default_value);
}

bool SettingProvider::GetBool(const shared::Context& ctx, std::string_view category, std::string_view key,
                              bool default_value) const {
  const auto s = Lookup(ctx, category, key);
  if (!s) return default_value;
  // Text that does not parse gives the caller's default, which may be true, rather than false.
  return shared::utils::TryParseBool(s->Value()).value_or(default_value);
}

shared::config::TelegramConfig SettingProvider::GetTelegramConfig(const shared::Context& ctx) const {
  shared::config::TelegramConfig out = telegram_;
  std::vector<domain::setting::SystemSetting> rows;
  // When the read throws, the assignment to rows never happens, so the loop below has nothing to
  // overlay and out keeps the configured values.
  if (auto failure =
          shared::errors::Capture([&] { rows = repo_->GetByCategory(ctx, domain::setting::kTelegramCategory); })) {
    log_->Warn("failed to get telegram settings from database, using env config", "error", failure);
  }
  for (const auto& row : rows) {
    if (!row.HasValue()) continue;
    if (row.Key() == "bot_token") out.BotToken = row.Value();
    if (row.Key() == "webhook_url") out.WebhookURL = row.Value();
    if (row.Key() == "webhook_secret") out.WebhookSecret = row.Value();
  }
  // This must follow the loop, so that a stored or configured address wins over the derived one.
  // With an empty base URL as well, the address stays empty.
  if (out.WebhookURL.empty() && !api_base_url_.empty()) out.WebhookURL = api_base_url_ + "/webhooks/telegram";
  return out;
}

bool SettingProvider::IsTelegramEnabled(const shared::Context& ctx) const {
  // Checked first, so a disabled bot costs one store read and no category load. If the store is
  // down this gives true, and the configured token alone decides.
  if (!GetBool(ctx, domain::setting::kTelegramCategory, "enabled", true)) return false;
  return !GetTelegramConfig(ctx).BotToken.empty();
}

std::string SettingProvider::GetWebhookSecret(const shared::Context& ctx) const {
  return GetTelegramConfig(ctx).WebhookSecret;
}

void SettingProvider::Subscribe(std::shared_ptr<SettingChangeSubscriber> subscriber) {
  std::unique_lock lock(mu_);
  subscribers_.push_back(std::move(subscriber));
}

void SettingProvider::Unsubscribe(const std::shared_ptr<SettingChangeSubscriber>& subscriber) {
  std::unique_lock lock(mu_);
  // Compares pointers, not contents. An object subscribed twice stays subscribed once after this,
  // and an unknown one changes nothing.
  const auto it = std::find(subscribers_.begin(), subscribers_.end(), subscriber);
  if (it != subscribers_.end()) subscribers_.erase(it);
}

std::size_t SettingProvider::SubscriberCount() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

void SettingProvider::NotifyChange(const shared::Context& ctx, const std::string& category,
                                   const nlohmann::json& changes) {
  std::vector<std::shared_ptr<SettingChangeSubscriber>> subscribers;
  {
    std::shared_lock lock(mu_);
    // The copy lets the lock go before any subscriber runs; one that subscribed while this thread
    // still held it would deadlock. The copied pointers also keep each subscriber alive, so one
    // removed meanwhile may still be called from this round.
    subscribers = subscribers_;
  }
  std::exception_ptr last;
  for (const auto& subscriber : subscribers) {
    if (auto failure = shared::errors::Capture([&] { subscriber->OnSettingChange(ctx, category, changes); })) {
      log_->Error("subscriber failed to handle setting change", "category", category, "error", failure);
      // Later failures replace earlier ones. If the first and second of three subscribers fail,
      // the third still runs, both failures are logged and the second is rethrown.
      last = failure;
    }
  }
  if (last) std::rethrow_exception(last);
}

}  // namespace tavok::application::setting
