/*
 * Creates, shows, changes and removes the binding between a user account and a Telegram account.
 * The status use case hands an unbound user a verify code; when that code arrives from a chat, the
 * bind use case turns it back into the user id and stores the binding. Unbinding and preference
 * changes load the stored binding first and throw BindingNotFoundError when there is none. The use
 * cases keep no state between calls; what links them is the repository and the code store.
 */
#include "internal/application/telegram/usecases/binding_use_cases.hpp"

#include <stdexcept>
#include <utility>

#include "internal/domain/telegram/errors.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::telegram {

namespace {
namespace dt = domain::telegram;
namespace errors = shared::errors;
}  // namespace

BindTelegramUseCase::BindTelegramUseCase(std::shared_ptr<dt::TelegramBindingRepository> repo,
                                         std::shared_ptr<VerifyCodeStore> codes, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), codes_(std::move(codes)), log_(std::move(log)) {}

TelegramBindingResponse BindTelegramUseCase::Execute(const shared::Context& ctx, std::int64_t telegram_user_id,
                                                     const std::string& telegram_username,
                                                     const std::string& code) const {
  std::uint64_t user_id = 0;
  try {
    // The code alone says which account is being bound; the chat supplies only the Telegram side.
    user_id = codes_->Verify(ctx, code);
  } catch (...) {
    // Whatever Verify throws, a store failure included, reaches the caller as an invalid code, so
    // this log line is the one place that keeps the real cause.
    log_->Warn("invalid verify code", "error", std::current_exception());
    throw dt::InvalidVerifyCodeError();
  }
  // A failed look-up counts as no binding: the unique indexes still refuse
  // a second one at Create.
  std::optional<dt::TelegramBinding> existing;
  (void)errors::Capture([&] { existing = repo_->GetByUserID(ctx, user_id); });
  // The user's side is checked first, so a bound user gets this error even if the Telegram account
  // is taken as well. Past this line existing is empty, so a failed second look-up cannot leave an
  // old value behind.
  if (existing) throw dt::AlreadyBoundError();
  (void)errors::Capture([&] { existing = repo_->GetByTelegramUserID(ctx, telegram_user_id); });
  if (existing) throw dt::TelegramAlreadyUsedError();

  auto binding = errors::WrapErrors("failed to create binding", [&] {
    return dt::TelegramBinding::New(user_id, telegram_user_id, telegram_username);
  });
  // The code is deleted only after Create succeeds, so a failed Create leaves it in place for
  // another try. A failed delete is ignored because the binding already stands; reusing the code
  // then normally ends in AlreadyBoundError.
  repo_->Create(ctx, binding);
  (void)errors::Capture([&] { codes_->Delete(ctx, code); });
  log_->Info("telegram binding created", "user_id", user_id, "telegram_user_id", telegram_user_id);
  return ToResponse(binding);
}

GetBindingStatusUseCase::GetBindingStatusUseCase(std::shared_ptr<dt::TelegramBindingRepository> repo,
                                                 std::shared_ptr<VerifyCodeStore> codes,
                                                 std::shared_ptr<BotLinkProvider> links, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)),
      codes_(std::move(codes)),
      links_(std::move(links)),
      log_(shared::logger::Required(std::move(log), "GetBindingStatusUseCase")) {
  // The checks read the members, since the parameters were moved from and are empty by now.
  if (!repo_) throw std::invalid_argument("GetBindingStatusUseCase: no binding repository");
  if (!codes_) throw std::invalid_argument("GetBindingStatusUseCase: no verify code store");
  if (!links_) throw std::invalid_argument("GetBindingStatusUseCase: no bot link provider");
}

BindingStatusResponse GetBindingStatusUseCase::Execute(const shared::Context& ctx, std::uint64_t user_id) const {
  BindingStatusResponse out;
  // Fetched before the look-up so that bound and unbound answers both carry the link.
  out.BotLink = links_->GetBotLink();
  if (auto binding = repo_->GetByUserID(ctx, user_id)) {
    out.IsBound = true;
    out.Binding = ToResponse(*binding);
    return out;
  }
  // Reached only without a binding, so a bound user is never given a code. A failure is logged
  // with the user id and passed on.
  out.VerifyCode =
      errors::Observed([&] { return codes_->Generate(ctx, user_id); },
                       shared::logger::OnFailure(log_, "failed to generate verify code", "user_id", user_id));
  return out;
}

UnbindTelegramUseCase::UnbindTelegramUseCase(std::shared_ptr<dt::TelegramBindingRepository> repo,
                                             shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

void UnbindTelegramUseCase::ExecuteByUserID(const shared::Context& ctx, std::uint64_t user_id) const {
  // The look-up supplies the binding's own id, which Delete needs, and tells a missing binding
  // apart from a removed one.
  auto binding = repo_->GetByUserID(ctx, user_id);
  if (!binding) throw dt::BindingNotFoundError();
  repo_->Delete(ctx, binding->ID());
  log_->Info("telegram binding removed", "user_id", user_id);
}

void UnbindTelegramUseCase::ExecuteByTelegramID(const shared::Context& ctx, std::int64_t telegram_user_id) const {
  // The same steps starting from the chat's account; the log names the Telegram id because the
  // user id was not passed in.
  auto binding = repo_->GetByTelegramUserID(ctx, telegram_user_id);
  if (!binding) throw dt::BindingNotFoundError();
  repo_->Delete(ctx, binding->ID());
  log_->Info("telegram binding removed", "telegram_user_id", telegram_user_id);
}

UpdatePreferencesUseCase::UpdatePreferencesUseCase(std::shared_ptr<dt::TelegramBindingRepository> repo,
                                                   shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

TelegramBindingResponse UpdatePreferencesUseCase::Execute(const shared::Context& ctx, std::uint64_t user_id,
                                                          const UpdatePreferencesRequest& request) const {
  auto binding = repo_->GetByUserID(ctx, user_id);
  if (!binding) throw dt::BindingNotFoundError();
  // Fields missing from the request keep their stored value: with 3 days stored and only a
  // threshold of 90 sent, the call gets 3 and 90 and both switches unchanged. An explicit false or
  // 0 counts as sent. The change is made on the loaded copy, so if it throws, nothing has been
  // stored.
  binding->UpdatePreferences(request.NotifyExpiring.value_or(binding->NotifyExpiring()),
                             request.NotifyTraffic.value_or(binding->NotifyTraffic()),
                             request.ExpiringDays.value_or(binding->ExpiringDays()),
                             request.TrafficThreshold.value_or(binding->TrafficThreshold()));
  repo_->Update(ctx, *binding);
  log_->Info("telegram preferences updated", "user_id", user_id);
  return ToResponse(*binding);
}

}  // namespace tavok::application::telegram
