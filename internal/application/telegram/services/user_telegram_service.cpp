/*
 * Offers the user side of the Telegram binding as one object. The constructor builds the use cases
 * over the same binding repository and hands them the code store, bot and logger they need; after
 * that most methods pass their arguments straight to one use case. Two paths skip the use cases:
 * the status by Telegram id reads the repository directly, and the sends go to the bot. The
 * methods are const and change no member, so lasting changes happen behind the ports.
 */
#include "internal/application/telegram/services/user_telegram_service.hpp"

#include <stdexcept>
#include <utility>

#include "internal/application/telegram/usecases/binding_use_cases.hpp"
#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"
#include "internal/shared/errors/app_error.hpp"

#include <nlohmann/json.hpp>

namespace tavok::application::telegram {

namespace {

// Checked before the use cases that share it are built, so the refusal
// names the facade.
template <typename T>
const std::shared_ptr<T>& Require(const std::shared_ptr<T>& port, const char* refusal) {
  // Returns the caller's own pointer by reference, which lets the check sit inside an initializer.
  if (!port) throw std::invalid_argument(refusal);
  return port;
}

}  // namespace

// Members are initialized in the order the header declares them, and this list depends on it. The
// repository is checked before any use case receives it, and the bot before reminders_ takes it.
// bot_ and log_ come last because they move from the parameters; placed earlier, they would leave
// the use cases with null pointers.
ServiceDDD::ServiceDDD(std::shared_ptr<domain::telegram::TelegramBindingRepository> bindings,
                       std::shared_ptr<SubscriptionReader> subscriptions, std::shared_ptr<PlanReader> plans,
                       std::shared_ptr<PeriodUseReader> usage, std::shared_ptr<VerifyCodeStore> codes,
                       std::shared_ptr<BotMessenger> bot, std::shared_ptr<BotLinkProvider> links,
                       shared::logger::LoggerPtr log)
    : bindings_(Require(bindings, "telegram ServiceDDD: no binding repository")),
      status_(std::make_shared<GetBindingStatusUseCase>(bindings, codes, std::move(links), log)),
      bind_(std::make_shared<BindTelegramUseCase>(bindings, codes, log)),
      unbind_(std::make_shared<UnbindTelegramUseCase>(bindings, log)),
      preferences_(std::make_shared<UpdatePreferencesUseCase>(bindings, log)),
      reminders_(std::make_shared<ProcessReminderUseCase>(bindings, std::move(subscriptions), std::move(plans),
                                                          std::move(usage),
                                                          Require(bot, "telegram ServiceDDD: no bot messenger"), log)),
      bot_(std::move(bot)),
      log_(shared::logger::Required(std::move(log), "telegram ServiceDDD")) {}

ServiceDDD::~ServiceDDD() = default;

// Not a pure read: for a user without a binding the use case also generates a verify code.
BindingStatusResponse ServiceDDD::GetBindingStatus(const shared::Context& ctx, std::uint64_t user_id) const {
  return status_->Execute(ctx, user_id);
}

// The account is not a parameter because the code determines it. An unusable code, an already
// bound user and an already used Telegram account each throw their own domain error.
TelegramBindingResponse ServiceDDD::BindFromWebhook(const shared::Context& ctx, std::int64_t telegram_user_id,
                                                    const std::string& telegram_username,
                                                    const std::string& code) const {
  return bind_->Execute(ctx, telegram_user_id, telegram_username, code);
}

// Throws BindingNotFoundError when the user has no binding, as does the variant by Telegram id.
void ServiceDDD::Unbind(const shared::Context& ctx, std::uint64_t user_id) const {
  unbind_->ExecuteByUserID(ctx, user_id);
}

void ServiceDDD::UnbindByTelegramID(const shared::Context& ctx, std::int64_t telegram_user_id) const {
  unbind_->ExecuteByTelegramID(ctx, telegram_user_id);
}

TelegramBindingResponse ServiceDDD::UpdatePreferences(const shared::Context& ctx, std::uint64_t user_id,
                                                      const UpdatePreferencesRequest& request) const {
  return preferences_->Execute(ctx, user_id, request);
}

BindingStatusResponse ServiceDDD::GetBindingStatusByTelegramID(const shared::Context& ctx,
                                                               std::int64_t telegram_user_id) const {
  BindingStatusResponse out;
  // Goes to the repository instead of status_, which needs a user id and would generate a code. A
  // failed look-up is logged and passed on, so it cannot be mistaken for "not bound".
  const auto binding =
      shared::errors::Observed([&] { return bindings_->GetByTelegramUserID(ctx, telegram_user_id); },
                               shared::logger::OnFailure(log_, "failed to get binding by telegram user ID",
                                                         "telegram_user_id", telegram_user_id));
  if (binding) {
    out.IsBound = true;
    out.Binding = ToResponse(*binding);
  }
  return out;
}

void ServiceDDD::SendBotMessage(std::int64_t chat_id, const std::string& text) const {
  bot_->SendMessage(chat_id, text);
}

void ServiceDDD::SendBotMessageWithKeyboard(std::int64_t chat_id, const std::string& text) const {
  bot_->SendMessageWithKeyboard(chat_id, text, DefaultReplyKeyboard());
}

}  // namespace tavok::application::telegram
