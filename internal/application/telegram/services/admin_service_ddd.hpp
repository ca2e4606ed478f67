#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/application/telegram/dto/telegram_dto.hpp"
#include "internal/application/telegram/ports.hpp"
#include "internal/domain/telegram/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::telegram {

struct NotifyNodeOnlineCommand {
  std::uint64_t NodeID = 0;
  std::string NodeSID;
  std::string NodeName;
  bool MuteNotification = false;
};

// The offline minutes are counted from LastSeenAt when the alert is built
// (now when absent), whatever the caller believed.
struct NotifyNodeOfflineCommand {
  std::uint64_t NodeID = 0;
  std::string NodeSID;
  std::string NodeName;
  std::optional<shared::Instant> LastSeenAt;
  bool MuteNotification = false;
};

struct NotifyAgentOnlineCommand {
  std::uint64_t AgentID = 0;
  std::string AgentSID;
  std::string AgentName;
  bool MuteNotification = false;
};

struct NotifyAgentOfflineCommand {
  std::uint64_t AgentID = 0;
  std::string AgentSID;
  std::string AgentName;
  std::optional<shared::Instant> LastSeenAt;
  bool MuteNotification = false;
};

struct NotifyNewUserCommand {
  std::uint64_t UserID = 0;
  std::string UserSID;
  std::string Email;
  std::string Name;
  std::string Source;
  shared::Instant CreatedAt{};
};

struct NotifyPaymentSuccessCommand {
  std::uint64_t PaymentID = 0;
  std::string PaymentSID;
  std::uint64_t UserID = 0;
  std::string UserSID;
  std::string UserEmail;
  std::uint64_t SubscriptionID = 0;
  std::string PlanName;
  double Amount = 0;
  std::string Currency;
  std::string PaymentMethod;
  std::string TransactionID;
  shared::Instant PaidAt{};
};

// What the agent hubs call when an agent connects or drops off (the
// node hub and the forward-agent hub fill it once they exist).
class AgentAlertNotifier {
 public:
  virtual ~AgentAlertNotifier() = default;
  virtual void NotifyNodeOnline(const shared::Context& ctx, const NotifyNodeOnlineCommand& cmd) = 0;
  virtual void NotifyNodeOffline(const shared::Context& ctx, const NotifyNodeOfflineCommand& cmd) = 0;
  virtual void NotifyAgentOnline(const shared::Context& ctx, const NotifyAgentOnlineCommand& cmd) = 0;
  virtual void NotifyAgentOffline(const shared::Context& ctx, const NotifyAgentOfflineCommand& cmd) = 0;
};

// Keeps only the bindings whose user is still an administrator now (a
// failed check drops the binding and is logged).
std::vector<domain::telegram::AdminTelegramBinding> StillAdmins(
    const shared::Context& ctx, UserRoleChecker& roles, std::vector<domain::telegram::AdminTelegramBinding> bindings,
    shared::logger::Interface& log);

// The administrator Telegram facade: the administrators' bindings and the
// alerts sent to them. Every alert goes only to bindings whose user still
// holds the administrator role.
class AdminServiceDDD : public AgentAlertNotifier {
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
  void NotifyNewUser(const shared::Context& ctx, const NotifyNewUserCommand& cmd);
  void NotifyPaymentSuccess(const shared::Context& ctx, const NotifyPaymentSuccessCommand& cmd);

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
