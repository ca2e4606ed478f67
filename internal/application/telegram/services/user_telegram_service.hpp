#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/application/telegram/dto/telegram_dto.hpp"
#include "internal/application/telegram/ports.hpp"
#include "internal/domain/telegram/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::telegram {

class BindTelegramUseCase;
class GetBindingStatusUseCase;
class UnbindTelegramUseCase;
class UpdatePreferencesUseCase;
class ProcessReminderUseCase;

// The user Telegram facade: the one object through which the chat
// commands and the /telegram routes reach the user binding, and the server
// start reaches the reminder job. The bot (the facade's sends, the
// reminders and the bind page's link) is the running bot's stand-in, which
// logs and skips a send while no bot runs.
class ServiceDDD {
 public:
  ServiceDDD(std::shared_ptr<domain::telegram::TelegramBindingRepository> bindings,
             std::shared_ptr<SubscriptionReader> subscriptions, std::shared_ptr<PlanReader> plans,
             std::shared_ptr<PeriodUseReader> usage, std::shared_ptr<VerifyCodeStore> codes,
             std::shared_ptr<BotMessenger> bot, std::shared_ptr<BotLinkProvider> links, shared::logger::LoggerPtr log);
  ~ServiceDDD();

  BindingStatusResponse GetBindingStatus(const shared::Context& ctx, std::uint64_t user_id) const;
  TelegramBindingResponse BindFromWebhook(const shared::Context& ctx, std::int64_t telegram_user_id,
                                          const std::string& telegram_username, const std::string& code) const;
  void Unbind(const shared::Context& ctx, std::uint64_t user_id) const;
  void UnbindByTelegramID(const shared::Context& ctx, std::int64_t telegram_user_id) const;
  TelegramBindingResponse UpdatePreferences(const shared::Context& ctx, std::uint64_t user_id,
                                            const UpdatePreferencesRequest& request) const;
  // is_bound and the binding only: no code, no link. Throws only when the
  // look-up fails.
  BindingStatusResponse GetBindingStatusByTelegramID(const shared::Context& ctx, std::int64_t telegram_user_id) const;

  // HTML through the bot. The bot's own failure (BotNotRunningError
  // included) is thrown.
  void SendBotMessage(std::int64_t chat_id, const std::string& text) const;
  void SendBotMessageWithKeyboard(std::int64_t chat_id, const std::string& text) const;

  const std::shared_ptr<ProcessReminderUseCase>& GetProcessReminderUseCase() const { return reminders_; }

 private:
  std::shared_ptr<domain::telegram::TelegramBindingRepository> bindings_;
  std::shared_ptr<GetBindingStatusUseCase> status_;
  std::shared_ptr<BindTelegramUseCase> bind_;
  std::shared_ptr<UnbindTelegramUseCase> unbind_;
  std::shared_ptr<UpdatePreferencesUseCase> preferences_;
  std::shared_ptr<ProcessReminderUseCase> reminders_;
  std::shared_ptr<BotMessenger> bot_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::telegram
