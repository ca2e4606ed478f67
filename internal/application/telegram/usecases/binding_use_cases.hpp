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

// Binds the sender's Telegram account to the user who minted the code.
// Throws InvalidVerifyCodeError (any code failure; the code is used up
// either way), AlreadyBoundError, TelegramAlreadyUsedError, or the store's
// failure.
class BindTelegramUseCase {
 public:
  BindTelegramUseCase(std::shared_ptr<domain::telegram::TelegramBindingRepository> repo,
                      std::shared_ptr<VerifyCodeStore> codes, shared::logger::LoggerPtr log);
  TelegramBindingResponse Execute(const shared::Context& ctx, std::int64_t telegram_user_id,
                                  const std::string& telegram_username, const std::string& code) const;

 private:
  std::shared_ptr<domain::telegram::TelegramBindingRepository> repo_;
  std::shared_ptr<VerifyCodeStore> codes_;
  shared::logger::LoggerPtr log_;
};

// The binding of a user; while unbound, every read mints a fresh code.
class GetBindingStatusUseCase {
 public:
  // links: the running bot's deep link (empty while no bot runs).
  GetBindingStatusUseCase(std::shared_ptr<domain::telegram::TelegramBindingRepository> repo,
                          std::shared_ptr<VerifyCodeStore> codes, std::shared_ptr<BotLinkProvider> links,
                          shared::logger::LoggerPtr log);
  BindingStatusResponse Execute(const shared::Context& ctx, std::uint64_t user_id) const;

 private:
  std::shared_ptr<domain::telegram::TelegramBindingRepository> repo_;
  std::shared_ptr<VerifyCodeStore> codes_;
  std::shared_ptr<BotLinkProvider> links_;
  shared::logger::LoggerPtr log_;
};

// Deletes a binding; BindingNotFoundError when there is none.
class UnbindTelegramUseCase {
 public:
  UnbindTelegramUseCase(std::shared_ptr<domain::telegram::TelegramBindingRepository> repo,
                        shared::logger::LoggerPtr log);
  void ExecuteByUserID(const shared::Context& ctx, std::uint64_t user_id) const;
  void ExecuteByTelegramID(const shared::Context& ctx, std::int64_t telegram_user_id) const;

 private:
  std::shared_ptr<domain::telegram::TelegramBindingRepository> repo_;
  shared::logger::LoggerPtr log_;
};

// BindingNotFoundError without a binding; InvalidPreferenceError for a
// value out of range (nothing is saved).
class UpdatePreferencesUseCase {
 public:
  UpdatePreferencesUseCase(std::shared_ptr<domain::telegram::TelegramBindingRepository> repo,
                           shared::logger::LoggerPtr log);
  TelegramBindingResponse Execute(const shared::Context& ctx, std::uint64_t user_id,
                                  const UpdatePreferencesRequest& request) const;

 private:
  std::shared_ptr<domain::telegram::TelegramBindingRepository> repo_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::telegram
