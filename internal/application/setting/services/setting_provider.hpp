#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/setting/repository.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::setting {

// Told of every committed settings change. changes: a JSON object from each
// changed key to its new value as the writer sent it (a text, flag, number,
// list, object or null). The same object goes to every subscriber; none may
// change it. A failure is thrown.
class SettingChangeSubscriber {
 public:
  virtual ~SettingChangeSubscriber() = default;
  virtual void OnSettingChange(const shared::Context& ctx, const std::string& category,
                               const nlohmann::json& changes) = 0;
};

// Passes a committed change on to whoever listens.
class SettingChangeNotifier {
 public:
  virtual ~SettingChangeNotifier() = default;
  virtual void NotifyChange(const shared::Context& ctx, const std::string& category, const nlohmann::json& changes) = 0;
};

// Typed reads of stored settings with defaults, the effective Telegram
// configuration (stored values over the configuration file's), and the list
// of change subscribers. Reads never fail: a missing row, an unreadable
// value or a store failure gives the default. Thread-safe: one
// reader/writer lock guards the subscriber list only, and subscribers run
// outside it, so one may subscribe or unsubscribe while being notified.
class SettingProvider : public SettingChangeNotifier {
 public:
  // telegram: the configuration's values, copied once; api_base_url: the
  // server's public base URL, for the default webhook address.
  SettingProvider(std::shared_ptr<domain::setting::Repository> repo, shared::config::TelegramConfig telegram,
                  std::string api_base_url, shared::logger::LoggerPtr log);

  std::string GetString(const shared::Context& ctx, std::string_view category, std::string_view key,
                        std::string default_value) const;
  std::int64_t GetInt(const shared::Context& ctx, std::string_view category, std::string_view key,
                      std::int64_t default_value) const;
  bool GetBool(const shared::Context& ctx, std::string_view category, std::string_view key, bool default_value) const;

  // The configuration's bot token, webhook URL and secret, each replaced by
  // a non-empty stored "telegram" value; a webhook URL still empty becomes
  // "<api base URL>/webhooks/telegram".
  shared::config::TelegramConfig GetTelegramConfig(const shared::Context& ctx) const;
  // Stored "telegram"/"enabled" (true when absent or unreadable), and a bot
  // token to run with.
  bool IsTelegramEnabled(const shared::Context& ctx) const;
  std::string GetWebhookSecret(const shared::Context& ctx) const;

  // Appends, duplicates included.
  void Subscribe(std::shared_ptr<SettingChangeSubscriber> subscriber);
  // Removes the first entry that is this very object; others keep their
  // order.
  void Unsubscribe(const std::shared_ptr<SettingChangeSubscriber>& subscriber);
  std::size_t SubscriberCount() const;

  // Calls every subscriber in order on the caller's thread, each even when
  // an earlier one failed ("subscriber failed to handle setting change" at
  // error level); throws the last failure, if any, once all have run.
  void NotifyChange(const shared::Context& ctx, const std::string& category, const nlohmann::json& changes) override;

 private:
  std::optional<domain::setting::SystemSetting> Lookup(const shared::Context& ctx, std::string_view category,
                                                       std::string_view key) const;

  std::shared_ptr<domain::setting::Repository> repo_;
  shared::config::TelegramConfig telegram_;
  std::string api_base_url_;
  shared::logger::LoggerPtr log_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<SettingChangeSubscriber>> subscribers_;
};

}  // namespace tavok::application::setting
