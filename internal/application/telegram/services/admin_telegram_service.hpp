#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/telegram/alert_ports.hpp"
#include "internal/application/telegram/bot_ports.hpp"
#include "internal/application/telegram/dto/telegram_dto.hpp"
#include "internal/application/telegram/ports.hpp"
#include "internal/domain/telegram/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::telegram {

// Keeps only the bindings whose user is still an administrator now (a
// failed check drops the binding and is logged).
std::vector<domain::telegram::AdminTelegramBinding> StillAdmins(
    const shared::Context& ctx, UserRoleChecker& roles, std::vector<domain::telegram::AdminTelegramBinding> bindings,
    shared::logger::Interface& log);

// The administrator Telegram facade: the administrators' bindings and the
// alerts sent to them. Every alert goes only to bindings whose user still
// holds the administrator role. It is the agent hub's alert port and the
// new-user and payment notifier of the users and payments.
class AdminServiceDDD : public AgentAlertNotifier,
                        public user::AdminNewUserNotifier,
                        public payment::AdminPaymentNotifier {
 public:
  AdminServiceDDD(std::shared_ptr<domain::telegram::AdminTelegramBindingRepository> bindings,
                  std::shared_ptr<VerifyCodeStore> codes, std::shared_ptr<BotMessenger> bot,
                  std::shared_ptr<BotStatus> bot_status, std::shared_ptr<BotLinkProvider> links,
                  std::shared_ptr<UserRoleChecker> roles, shared::logger::LoggerPtr log);

  // ---- bindings (NotAdminError when the stored role is not "admin")
  AdminBindingStatusResponse GetBindingStatus(const shared::Context& ctx, std::uint64_t user_id) const;
  domain::telegram::AdminTelegramBinding BindFromWebhook(const shared::Context& ctx, const std::string& code,
                                                         std::int64_t telegram_user_id,
                                                         const std::string& telegram_username) const;
  void Unbind(const shared::Context& ctx, std::uint64_t user_id) const;
  void UnbindByTelegramID(const shared::Context& ctx, std::int64_t telegram_user_id) const;
  AdminTelegramBindingResponse UpdatePreferences(const shared::Context& ctx, std::uint64_t user_id,
                                                 const domain::telegram::AdminPreferences& prefs) const;
  std::optional<domain::telegram::AdminTelegramBinding> GetBindingByTelegramID(const shared::Context& ctx,
                                                                               std::int64_t telegram_user_id) const;
  // The binding only while its user is still an administrator: what the
  // mute buttons require.
  std::optional<domain::telegram::AdminTelegramBinding> GetAdminBindingByTelegramID(
      const shared::Context& ctx, std::int64_t telegram_user_id) const;

  // ---- alerts; each throws only when the recipients cannot be read
  void NotifyNodeOnline(const shared::Context& ctx, const NotifyNodeOnlineCommand& cmd) override;
  void NotifyNodeOffline(const shared::Context& ctx, const NotifyNodeOfflineCommand& cmd) override;
  void NotifyAgentOnline(const shared::Context& ctx, const NotifyAgentOnlineCommand& cmd) override;
  void NotifyAgentOffline(const shared::Context& ctx, const NotifyAgentOfflineCommand& cmd) override;
  void NotifyNewUser(const shared::Context& ctx, const NotifyNewUserCommand& cmd) override;
  void NotifyPaymentSuccess(const shared::Context& ctx, const NotifyPaymentSuccessCommand& cmd) override;

  shared::Instant StartedAt() const { return started_at_; }
  // The pause between two recipients' messages (50 ms; tests shorten it).
  void SetSendPause(std::chrono::milliseconds pause) { pause_ = pause; }

 private:
  void CheckAdmin(const shared::Context& ctx, std::uint64_t user_id) const;
  void Broadcast(const shared::Context& ctx, domain::telegram::AdminAlertKind kind, const char* type,
                 const char* find_failure, const char* send_failure, const std::string& text,
                 const nlohmann::json* keyboard);

  std::shared_ptr<domain::telegram::AdminTelegramBindingRepository> bindings_;
  std::shared_ptr<VerifyCodeStore> codes_;
  std::shared_ptr<BotMessenger> bot_;
  std::shared_ptr<BotStatus> bot_status_;
  std::shared_ptr<BotLinkProvider> links_;
  std::shared_ptr<UserRoleChecker> roles_;
  shared::logger::LoggerPtr log_;
  shared::Instant started_at_;
  std::chrono::milliseconds pause_{50};
};

// The mute flags behind the alert buttons.
class MuteNotificationUseCase {
 public:
  MuteNotificationUseCase(std::shared_ptr<FleetStore> fleet, shared::logger::LoggerPtr log);
  void MuteNodeNotification(const shared::Context& ctx, const std::string& sid);
  void UnmuteNodeNotification(const shared::Context& ctx, const std::string& sid);
  void MuteAgentNotification(const shared::Context& ctx, const std::string& sid);
  void UnmuteAgentNotification(const shared::Context& ctx, const std::string& sid);

 private:
  void SetNode(const shared::Context& ctx, const std::string& sid, bool mute);
  void SetAgent(const shared::Context& ctx, const std::string& sid, bool mute);
  std::shared_ptr<FleetStore> fleet_;
  shared::logger::LoggerPtr log_;
};

// The periodic offline check: nodes and enabled forward agents silent for
// longer than an administrator's threshold are alerted at most once per
// 30 minutes each (a lock shared by every process), to administrators whose
// own threshold is reached.
class CheckOfflineUseCase {
 public:
  CheckOfflineUseCase(std::shared_ptr<domain::telegram::AdminTelegramBindingRepository> bindings,
                      std::shared_ptr<FleetStore> fleet, std::shared_ptr<AlertLocks> locks,
                      std::shared_ptr<BotMessenger> bot, std::shared_ptr<BotStatus> bot_status,
                      std::shared_ptr<UserRoleChecker> roles, shared::logger::LoggerPtr log);
  void CheckAndNotify(const shared::Context& ctx);
  void SetSendPause(std::chrono::milliseconds pause) { pause_ = pause; }

  struct Counts {
    int sent = 0;
    int errors = 0;
  };

 private:
  Counts Check(const shared::Context& ctx, bool nodes);

  std::shared_ptr<domain::telegram::AdminTelegramBindingRepository> bindings_;
  std::shared_ptr<FleetStore> fleet_;
  std::shared_ptr<AlertLocks> locks_;
  std::shared_ptr<BotMessenger> bot_;
  std::shared_ptr<BotStatus> bot_status_;
  std::shared_ptr<UserRoleChecker> roles_;
  shared::logger::LoggerPtr log_;
  std::chrono::milliseconds pause_{50};
};

}  // namespace tavok::application::telegram
