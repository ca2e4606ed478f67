/*
 * Writes settings in one transaction per request and then tells the notifier what changed. Sizes
 * are checked before the transaction starts, whereas a value's type is checked inside it, because
 * the type may come from the stored row. Each key goes through the same read, convert and upsert
 * step, and a failure there leaves the transaction callback as an exception, so no notification
 * follows. Notification comes last, and its failure is logged without failing the update.
 */
#include "internal/application/setting/usecases/update_settings_use_case.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/usecases/setting_values.hpp"
#include "internal/domain/setting/errors.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::setting {

namespace {

namespace errors = shared::errors;
using domain::setting::InvalidValueTypeError;

// Counts characters, not bytes, so a name in a multi-byte script gets the same length as a Latin
// one.
bool FitsColumn(const std::string& text, std::size_t max_characters) {
  return shared::utils::CharacterCount(text) <= max_characters;
}

// The bytes of the TEXT column a value is stored in, as its text.
constexpr std::size_t kMaxValueBytes = 65535;

void RequireFittingValue(const std::string& key, const nlohmann::json& value) {
  // A string is measured without the quotes its JSON form would add: 65535 bytes pass and 65536
  // are refused. Other kinds are measured by their JSON text, so true counts as 4.
  const std::size_t size = value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size();
  if (size > kMaxValueBytes) {
    throw errors::NewUntypedError(errors::ErrorType::Validation, "value of " + ::tavok::shared::utils::Echo(key) +
                                                                     " is too long (max " +
                                                                     std::to_string(kMaxValueBytes) + " bytes)");
  }
}

// Inside a catch block: a value of the wrong kind is the client's mistake
// (400 "invalid value type"); anything else is wrapped with the step.
[[noreturn]] void RethrowWriteFailure(const std::string& step) {
  // Gives the exception only while a handler is active, so call this straight from a catch block.
  const std::exception_ptr cause = std::current_exception();
  if (errors::FindError<InvalidValueTypeError>(cause)) {
    // The client sees the short message, while the step and the original exception stay reachable
    // through the cause.
    throw errors::NewUntypedError(errors::ErrorType::Validation, "invalid value type")
        .WithCause(std::make_exception_ptr(errors::WrappedError(step, cause)));
  }
  errors::Wrap(step, cause);
}

}  // namespace

UpdateSettingsUseCase::UpdateSettingsUseCase(std::shared_ptr<domain::setting::Repository> repo,
                                             std::shared_ptr<SettingChangeNotifier> notifier,
                                             TransactionRunner run_in_transaction, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)),
      notifier_(std::move(notifier)),
      run_in_transaction_(std::move(run_in_transaction)),
      log_(shared::logger::Required(std::move(log), "UpdateSettingsUseCase")) {}

void UpdateSettingsUseCase::UpdateSingleSetting(const shared::Context& tx, const std::string& category,
                                                const std::string& key, const nlohmann::json& value,
                                                std::uint64_t updated_by) {
  std::optional<domain::setting::SystemSetting> setting = repo_->GetByKey(tx, category, key);
  // The first write fixes the type. A key created with 5 becomes "int", and a later "abc" for it
  // is refused, because an existing row keeps its own type.
  if (!setting) setting = domain::setting::NewSystemSetting(category, key, InferValueType(value), "");
  // Throws on a mismatch before the upsert, so a refused value is not written.
  SetValueByType(*setting, value, updated_by);
  repo_->Upsert(tx, *setting);
}

// Called after the transaction runner has returned, when the values are already written; passing
// the failure on would make a finished update look failed. A null notifier is allowed and means
// nobody is told.
void UpdateSettingsUseCase::Notify(const shared::Context& ctx, const std::string& category,
                                   const nlohmann::json& changes, const char* failure_message) {
  if (!notifier_) return;
  if (auto failure = errors::Capture([&] { notifier_->NotifyChange(ctx, category, changes); })) {
    log_->Warn(failure_message, "category", category, "error", failure);
  }
}

void UpdateSettingsUseCase::UpdateCategorySettings(const shared::Context& ctx, const std::string& category,
                                                   const nlohmann::json& values, std::uint64_t updated_by) {
  // Nothing to write means no transaction and no notification, and the caller sees success.
  if (!values.is_object() || values.empty()) return;
  const bool category_fits = FitsColumn(category, domain::setting::kMaxCategoryLength);
  // The whole set is checked before the first write, so one bad key or oversized value refuses the
  // request without opening a transaction. A category that is too long is reported with the same
  // message as a bad key.
  for (const auto& [key, value] : values.items()) {
    if (!category_fits || key.empty() || !FitsColumn(key, domain::setting::kMaxKeyLength)) {
      throw errors::NewUntypedError(errors::ErrorType::Validation, "invalid setting key");
    }
    RequireFittingValue(key, value);
  }

  run_in_transaction_(ctx, [&](const shared::Context& tx) {
    // The first failing key ends the loop, and keys after it are not tried. The library keeps
    // object keys sorted, so the order sent does not matter.
    for (const auto& [key, value] : values.items()) {
      try {
        UpdateSingleSetting(tx, category, key, value, updated_by);
      } catch (...) {
        log_->Error("failed to update setting", "category", ::tavok::shared::utils::Echo(category), "key",
                    ::tavok::shared::utils::Echo(key), "error", std::current_exception());
        // Leaves the callback by throwing, which is how the transaction runner learns of the
        // failure.
        RethrowWriteFailure("failed to update setting " + ::tavok::shared::utils::Echo(category) + "." +
                            ::tavok::shared::utils::Echo(key));
      }
    }
  });
  // Subscribers get the values as they were sent, secrets unmasked.
  Notify(ctx, category, values, "failed to notify setting changes");
}

void UpdateSettingsUseCase::UpdateTelegramConfig(const shared::Context& ctx, const UpdateTelegramConfigRequest& request,
                                                 std::uint64_t updated_by) {
  // Holds only the fields the request carries. An absent field leaves its row alone, while an
  // empty text is still written, after which reads fall back to the configured value.
  nlohmann::json changes = nlohmann::json::object();
  if (request.Enabled) changes["enabled"] = *request.Enabled;
  if (request.BotToken) changes["bot_token"] = *request.BotToken;
  if (request.WebhookURL) changes["webhook_url"] = *request.WebhookURL;
  if (request.WebhookSecret) changes["webhook_secret"] = *request.WebhookSecret;
  if (changes.empty()) return;
  for (const auto& [key, value] : changes.items()) RequireFittingValue(key, value);

  const std::string category(domain::setting::kTelegramCategory);
  run_in_transaction_(ctx, [&](const shared::Context& tx) {
    for (const char* key : {"enabled", "bot_token", "webhook_url", "webhook_secret"}) {
      // Also guards the lookup below, since operator[] on a missing key would insert a null into
      // changes and so into the notification.
      if (!changes.contains(key)) continue;
      try {
        UpdateSingleSetting(tx, category, key, changes[key], updated_by);
      } catch (...) {
        // Only the key is named in the step, so a failed token or secret write does not put the
        // value into the message.
        RethrowWriteFailure(std::string("failed to update telegram.") + key);
      }
    }
  });
  Notify(ctx, category, changes, "failed to notify telegram config changes");
}

}  // namespace tavok::application::setting
