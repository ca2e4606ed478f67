/*
 * Links administrators to Telegram chats and sends them alerts, either when an event is reported
 * or from a periodic scan for silent nodes and agents. Both routes look up the bindings for an
 * alert kind, drop users who have lost the role, and send to the rest one by one with a short
 * pause. Event alerts first pass cheap gates (bot running, not muted, startup over) before a
 * message is built. The scan adds a time threshold and a lock shared between processes, which it
 * gives back if no message got through. Failed sends are logged and do not stop the remaining
 * recipients.
 */
#include "internal/application/telegram/services/admin_telegram_service.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/telegram/services/messages.hpp"
#include "internal/domain/telegram/errors.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::telegram {

namespace {

namespace dt = domain::telegram;
namespace errors = shared::errors;

// For this long after the service is built, online alerts are dropped, since a restart makes nodes
// and agents that were up all along connect again.
constexpr std::chrono::seconds kStartupCooldown{60};
constexpr std::chrono::minutes kAlertLockTTL{30};

// Whole minutes, rounded down: 5 min 59 s gives 5. A missing time, or one at or after now, gives
// 0, so clock differences cannot yield a negative count.
std::int64_t MinutesSince(const std::optional<shared::Instant>& at, shared::Instant now) {
  if (!at || *at >= now) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(now - *at).count();
}

// The button's data is type and sid joined by colons, for example "mute:node:" followed by the
// sid. Whatever handles the button press must split it the same way.
nlohmann::json MuteKeyboard(std::string_view type, const std::string& sid) {
  return InlineButton(std::string(messages::kMuteButton), "mute:" + std::string(type) + ":" + sid);
}

}  // namespace

// Works on its own copy of the list and asks for each user's role in turn. A role lookup that
// fails removes only that recipient, so one bad lookup does not cancel the alert for the others.
std::vector<dt::AdminTelegramBinding> StillAdmins(const shared::Context& ctx, UserRoleChecker& roles,
                                                  std::vector<dt::AdminTelegramBinding> bindings,
                                                  shared::logger::Interface& log) {
  std::erase_if(bindings, [&](const dt::AdminTelegramBinding& b) {
    bool admin = false;
    if (auto failure = errors::Capture([&] { admin = roles.IsAdmin(ctx, b.UserID()); })) {
      log.Warn("failed to check admin status of telegram recipient", "user_id", b.UserID(), "error", failure);
      // True means erase: when the role cannot be confirmed the recipient is left out, so admin
      // data is not sent on a guess.
      return true;
    }
    if (!admin) log.Debug("telegram recipient is no longer an admin, skipped", "user_id", b.UserID());
    return !admin;
  });
  return bindings;
}

// bot_status and links may be null and are tested before use; the other pointers are used without
// a test and must be set. The clock read here starts the cooldown, so the object should be built
// once at process start; a rebuilt one would silence online alerts again.
AdminServiceDDD::AdminServiceDDD(std::shared_ptr<dt::AdminTelegramBindingRepository> bindings,
                                 std::shared_ptr<VerifyCodeStore> codes, std::shared_ptr<BotMessenger> bot,
                                 std::shared_ptr<BotStatus> bot_status, std::shared_ptr<BotLinkProvider> links,
                                 std::shared_ptr<UserRoleChecker> roles, shared::logger::LoggerPtr log)
    : bindings_(std::move(bindings)),
      codes_(std::move(codes)),
      bot_(std::move(bot)),
      bot_status_(std::move(bot_status)),
      links_(std::move(links)),
      roles_(std::move(roles)),
      log_(std::move(log)),
      started_at_(shared::biztime::NowUTC()) {}

// Keeps two outcomes apart: a lookup that fails surfaces as a wrapped error, while a clear "no"
// becomes NotAdminError.
void AdminServiceDDD::CheckAdmin(const shared::Context& ctx, std::uint64_t user_id) const {
  const bool admin = errors::WrapErrors("failed to check admin status", [&] { return roles_->IsAdmin(ctx, user_id); });
  if (!admin) throw dt::NotAdminError();
}

// Reading the status has a side effect: each call for an unbound admin issues a new code, which
// counts towards the store's limit. A bound admin returns early and uses up none.
AdminBindingStatusResponse AdminServiceDDD::GetBindingStatus(const shared::Context& ctx, std::uint64_t user_id) const {
  CheckAdmin(ctx, user_id);
  auto binding = bindings_->GetByUserID(ctx, user_id);
  AdminBindingStatusResponse out;
  // Without a link provider BotLink stays empty, and the JSON then leaves it out.
  if (links_) out.BotLink = links_->GetBotLink();
  if (binding) {
    out.IsBound = true;
    out.Binding = ToResponse(*binding);
    return out;
  }
  out.VerifyCode = errors::WrapErrors("failed to generate verify code", [&] { return codes_->Generate(ctx, user_id); });
  // The store returns only the code, so the expiry is worked out here: a code issued at 12:00:00
  // is reported to end at 12:10:00. If the store's code lifetime changes, this figure has to
  // change with it.
  out.ExpiresAt = shared::biztime::NowUTC() + std::chrono::seconds(600);
  return out;
}

// The code is the only proof of who is writing, so the user id comes from it and not from the
// caller. Verify uses the code up, which means that a later refusal here still costs it and the
// admin needs a new one.
dt::AdminTelegramBinding AdminServiceDDD::BindFromWebhook(const shared::Context& ctx, const std::string& code,
                                                          std::int64_t telegram_user_id,
                                                          const std::string& telegram_username) const {
  std::uint64_t user_id = 0;
  // Any failure of Verify, a store that cannot be reached included, is reported as an invalid
  // code; the original error is not passed on.
  if (errors::Capture([&] { user_id = codes_->Verify(ctx, code); })) throw dt::AdminInvalidVerifyCodeError();
  CheckAdmin(ctx, user_id);
  // One user has at most one binding, and one Telegram account serves at most one user. Each side
  // is checked separately so that the sender learns which one is taken.
  if (bindings_->GetByUserID(ctx, user_id)) throw dt::AdminAlreadyBoundError();
  if (bindings_->GetByTelegramUserID(ctx, telegram_user_id)) throw dt::AdminTelegramAlreadyUsedError();
  auto binding = errors::WrapErrors("failed to create binding", [&] {
    return dt::AdminTelegramBinding::New(user_id, telegram_user_id, telegram_username);
  });
  bindings_->Create(ctx, binding);
  log_->Info("admin telegram binding created", "user_id", user_id, "telegram_user_id", telegram_user_id, "binding_sid",
             binding.SID());
  return binding;
}

void AdminServiceDDD::Unbind(const shared::Context& ctx, std::uint64_t user_id) const {
  CheckAdmin(ctx, user_id);
  auto binding = bindings_->GetByUserID(ctx, user_id);
  // A second Unbind for the same user ends here with an error; it is not a silent success.
  if (!binding) throw dt::AdminBindingNotFoundError();
  bindings_->Delete(ctx, binding->ID());
  log_->Info("admin telegram binding deleted", "user_id", user_id, "binding_sid", binding->SID());
}

// No role check, unlike Unbind: someone who has lost the administrator role can still remove their
// own link from the chat.
void AdminServiceDDD::UnbindByTelegramID(const shared::Context& ctx, std::int64_t telegram_user_id) const {
  auto binding = bindings_->GetByTelegramUserID(ctx, telegram_user_id);
  if (!binding) throw dt::AdminBindingNotFoundError();
  bindings_->Delete(ctx, binding->ID());
  log_->Info("admin telegram binding deleted via telegram command", "telegram_user_id", telegram_user_id, "binding_sid",
             binding->SID());
}

// Changes the loaded binding in memory, then stores it. The answer is built from that same object
// without reading it again, and only after Update has succeeded.
AdminTelegramBindingResponse AdminServiceDDD::UpdatePreferences(const shared::Context& ctx, std::uint64_t user_id,
                                                                const dt::AdminPreferences& prefs) const {
  CheckAdmin(ctx, user_id);
  auto binding = bindings_->GetByUserID(ctx, user_id);
  if (!binding) throw dt::AdminBindingNotFoundError();
  binding->UpdatePreferences(prefs);
  errors::WrapErrors("failed to update binding", [&] { bindings_->Update(ctx, *binding); });
  return ToResponse(*binding);
}

std::optional<dt::AdminTelegramBinding> AdminServiceDDD::GetBindingByTelegramID(const shared::Context& ctx,
                                                                                std::int64_t telegram_user_id) const {
  return bindings_->GetByTelegramUserID(ctx, telegram_user_id);
}

// Gives nullopt both for an unknown account and for a user who is no longer an admin, so callers
// cannot tell the two apart. A failing role lookup throws here, whereas StillAdmins swallows it.
std::optional<dt::AdminTelegramBinding> AdminServiceDDD::GetAdminBindingByTelegramID(
    const shared::Context& ctx, std::int64_t telegram_user_id) const {
  auto binding = bindings_->GetByTelegramUserID(ctx, telegram_user_id);
  if (!binding || !roles_->IsAdmin(ctx, binding->UserID())) return std::nullopt;
  return binding;
}

// Last step shared by the event alerts; the gates are the callers' job. find_failure and
// send_failure are log texts, and a null keyboard selects a plain message.
void AdminServiceDDD::Broadcast(const shared::Context& ctx, dt::AdminAlertKind kind, const char* type,
                                const char* find_failure, const char* send_failure, const std::string& text,
                                const nlohmann::json* keyboard) {
  // Recipients are read in full before the first send, so a failure here means that nobody has
  // been messaged yet.
  const std::vector<dt::AdminTelegramBinding> recipients =
      errors::Observed([&] { return StillAdmins(ctx, *roles_, bindings_->FindRecipients(ctx, kind), *log_); },
                       shared::logger::OnFailure(log_, find_failure));
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const auto& r = recipients[i];
    // Each send is captured on its own, so a chat that rejects the message costs only its own
    // delivery.
    auto failure = errors::Capture([&] {
      if (keyboard != nullptr) {
        bot_->SendMessageWithInlineKeyboard(r.TelegramUserID(), text, *keyboard);
      } else {
        bot_->SendMessage(r.TelegramUserID(), text);
      }
    });
    if (failure) {
      log_->Error(send_failure, "telegram_user_id", r.TelegramUserID(), "type", type, "error", failure);
      continue;
    }
    // Spaces out the messages and blocks the calling thread meanwhile. There is no pause after the
    // last recipient or after a failed send: three successful sends at 50 ms wait 100 ms in total.
    if (i + 1 < recipients.size() && pause_.count() > 0) std::this_thread::sleep_for(pause_);
  }
}

// The gates run from cheapest to dearest and return quietly with a debug line, so a skipped alert
// costs no database read.
void AdminServiceDDD::NotifyNodeOnline(const shared::Context& ctx, const NotifyNodeOnlineCommand& cmd) {
  if (!bot_status_ || !bot_status_->IsBotRunning()) {
    log_->Debug("admin notification skipped: bot service not available", "type", "node_online");
    return;
  }
  if (cmd.MuteNotification) {
    log_->Debug("node online notification skipped: muted", "node_sid", cmd.NodeSID, "node_name", cmd.NodeName);
    return;
  }
  const auto since = shared::biztime::NowUTC() - started_at_;
  // Alerts inside the cooldown are dropped, not queued. At 45 s after start the alert is skipped
  // and 15 s is logged as remaining.
  if (since < kStartupCooldown) {
    log_->Debug("node online notification skipped: startup cooldown", "node_sid", cmd.NodeSID, "cooldown_remaining",
                kStartupCooldown - since);
    return;
  }
  const auto text = messages::BuildNodeOnlineMessage(cmd.NodeSID, cmd.NodeName, shared::biztime::NowUTC());
  const auto keyboard = MuteKeyboard("node", cmd.NodeSID);
  Broadcast(ctx, dt::AdminAlertKind::NodeOnline, "node_online", "failed to find bindings for node online notification",
            "failed to send node online notification", text, &keyboard);
}

// Has no startup cooldown, unlike the online alert, and takes no alert lock: each call that passes
// the gates is broadcast, without regard to the recipients' offline thresholds.
void AdminServiceDDD::NotifyNodeOffline(const shared::Context& ctx, const NotifyNodeOfflineCommand& cmd) {
  if (!bot_status_ || !bot_status_->IsBotRunning()) {
    log_->Debug("admin notification skipped: bot service not available", "type", "node_offline");
    return;
  }
  if (cmd.MuteNotification) {
    log_->Debug("node offline notification skipped: muted", "node_sid", cmd.NodeSID, "node_name", cmd.NodeName);
    return;
  }
  const shared::Instant now = shared::biztime::NowUTC();
  // With no last contact recorded, now stands in and the message reports 0 minutes offline.
  const shared::Instant last_seen = cmd.LastSeenAt.value_or(now);
  const auto text =
      messages::BuildNodeOfflineMessage(cmd.NodeSID, cmd.NodeName, last_seen, MinutesSince(last_seen, now));
  const auto keyboard = MuteKeyboard("node", cmd.NodeSID);
  Broadcast(ctx, dt::AdminAlertKind::NodeOffline, "node_offline",
            "failed to find bindings for node offline notification", "failed to send node offline notification", text,
            &keyboard);
}

// The agent twin of NotifyNodeOnline, cooldown included; changes to one usually belong in both.
void AdminServiceDDD::NotifyAgentOnline(const shared::Context& ctx, const NotifyAgentOnlineCommand& cmd) {
  if (!bot_status_ || !bot_status_->IsBotRunning()) {
    log_->Debug("admin notification skipped: bot service not available", "type", "agent_online");
    return;
  }
  if (cmd.MuteNotification) {
    log_->Debug("agent online notification skipped: muted", "agent_sid", cmd.AgentSID, "agent_name", cmd.AgentName);
    return;
  }
  const auto since = shared::biztime::NowUTC() - started_at_;
  if (since < kStartupCooldown) {
    log_->Debug("agent online notification skipped: startup cooldown", "agent_sid", cmd.AgentSID, "cooldown_remaining",
                kStartupCooldown - since);
    return;
  }
  const auto text = messages::BuildAgentOnlineMessage(cmd.AgentSID, cmd.AgentName, shared::biztime::NowUTC());
  const auto keyboard = MuteKeyboard("agent", cmd.AgentSID);
  Broadcast(ctx, dt::AdminAlertKind::AgentOnline, "agent_online",
            "failed to find bindings for agent online notification", "failed to send agent online notification", text,
            &keyboard);
}

// Follows NotifyNodeOffline step by step, with the agent's own alert kind and "agent" in the
// button data.
void AdminServiceDDD::NotifyAgentOffline(const shared::Context& ctx, const NotifyAgentOfflineCommand& cmd) {
  if (!bot_status_ || !bot_status_->IsBotRunning()) {
    log_->Debug("admin notification skipped: bot service not available", "type", "agent_offline");
    return;
  }
  if (cmd.MuteNotification) {
    log_->Debug("agent offline notification skipped: muted", "agent_sid", cmd.AgentSID, "agent_name", cmd.AgentName);
    return;
  }
  const shared::Instant now = shared::biztime::NowUTC();
  const shared::Instant last_seen = cmd.LastSeenAt.value_or(now);
  const auto text =
      messages::BuildAgentOfflineMessage(cmd.AgentSID, cmd.AgentName, last_seen, MinutesSince(last_seen, now));
  const auto keyboard = MuteKeyboard("agent", cmd.AgentSID);
  Broadcast(ctx, dt::AdminAlertKind::AgentOffline, "agent_offline",
            "failed to find bindings for agent offline notification", "failed to send agent offline notification", text,
            &keyboard);
}

// Concerns no node or agent, so there is no mute flag to test and no button to attach. The
// cooldown does not apply either, as a restart does not produce new users.
void AdminServiceDDD::NotifyNewUser(const shared::Context& ctx, const NotifyNewUserCommand& cmd) {
  if (!bot_status_ || !bot_status_->IsBotRunning()) {
    log_->Debug("admin notification skipped: bot service not available", "type", "new_user");
    return;
  }
  const auto text = messages::BuildNewUserMessage(cmd.UserSID, cmd.Email, cmd.Name, cmd.Source, cmd.CreatedAt);
  Broadcast(ctx, dt::AdminAlertKind::NewUser, "new_user", "failed to find bindings for new user notification",
            "failed to send new user notification", text, nullptr);
}

// Gated only by the bot's state, like NotifyNewUser. The numeric ids in the command are not used;
// the message is built from the sids, names and payment details.
void AdminServiceDDD::NotifyPaymentSuccess(const shared::Context& ctx, const NotifyPaymentSuccessCommand& cmd) {
  if (!bot_status_ || !bot_status_->IsBotRunning()) {
    log_->Debug("admin notification skipped: bot service not available", "type", "payment_success");
    return;
  }
  const auto text = messages::BuildPaymentSuccessMessage(cmd.UserSID, cmd.UserEmail, cmd.PlanName, cmd.Currency,
                                                         cmd.PaymentMethod, cmd.TransactionID, cmd.Amount, cmd.PaidAt);
  Broadcast(ctx, dt::AdminAlertKind::PaymentSuccess, "payment_success",
            "failed to find bindings for payment success notification", "failed to send payment success notification",
            text, nullptr);
}

MuteNotificationUseCase::MuteNotificationUseCase(std::shared_ptr<FleetStore> fleet, shared::logger::LoggerPtr log)
    : fleet_(std::move(fleet)), log_(std::move(log)) {}

// An unknown sid throws out of the store call, so the log line appears only for a change that was
// made. The returned name serves just the log.
void MuteNotificationUseCase::SetNode(const shared::Context& ctx, const std::string& sid, bool mute) {
  const std::string name = fleet_->SetNodeMute(ctx, sid, mute);
  log_->Info(mute ? "node notification muted" : "node notification unmuted", "node_sid", sid, "node_name", name);
}

void MuteNotificationUseCase::SetAgent(const shared::Context& ctx, const std::string& sid, bool mute) {
  const std::string name = fleet_->SetAgentMute(ctx, sid, mute);
  log_->Info(mute ? "agent notification muted" : "agent notification unmuted", "agent_sid", sid, "agent_name", name);
}

void MuteNotificationUseCase::MuteNodeNotification(const shared::Context& ctx, const std::string& sid) {
  SetNode(ctx, sid, true);
}
void MuteNotificationUseCase::UnmuteNodeNotification(const shared::Context& ctx, const std::string& sid) {
  SetNode(ctx, sid, false);
}
void MuteNotificationUseCase::MuteAgentNotification(const shared::Context& ctx, const std::string& sid) {
  SetAgent(ctx, sid, true);
}
void MuteNotificationUseCase::UnmuteAgentNotification(const shared::Context& ctx, const std::string& sid) {
  SetAgent(ctx, sid, false);
}

CheckOfflineUseCase::CheckOfflineUseCase(std::shared_ptr<dt::AdminTelegramBindingRepository> bindings,
                                         std::shared_ptr<FleetStore> fleet, std::shared_ptr<AlertLocks> locks,
                                         std::shared_ptr<BotMessenger> bot, std::shared_ptr<BotStatus> bot_status,
                                         std::shared_ptr<UserRoleChecker> roles, shared::logger::LoggerPtr log)
    : bindings_(std::move(bindings)),
      fleet_(std::move(fleet)),
      locks_(std::move(locks)),
      bot_(std::move(bot)),
      bot_status_(std::move(bot_status)),
      roles_(std::move(roles)),
      log_(std::move(log)) {}

// Meant to be called repeatedly. It keeps no state between runs; what prevents repeated alerts is
// the lock store.
void CheckOfflineUseCase::CheckAndNotify(const shared::Context& ctx) {
  if (!bot_status_ || !bot_status_->IsBotRunning()) {
    log_->Debug("offline check skipped: bot service not available");
    return;
  }
  // Check turns failures of its stores and of the bot into error counts, so trouble with the nodes
  // does not keep the agents from being checked.
  const Counts nodes = Check(ctx, true);
  const Counts agents = Check(ctx, false);
  log_->Info("offline check completed", "node_alerts_sent", nodes.sent, "agent_alerts_sent", agents.sent, "node_errors",
             nodes.errors, "agent_errors", agents.errors);
}

// One pass over either nodes or agents: find recipients, pick the silent resources, take a lock
// for each, send. The flag selects the store calls, alert kind and texts, so both sorts follow the
// same rules.
CheckOfflineUseCase::Counts CheckOfflineUseCase::Check(const shared::Context& ctx, bool nodes) {
  const char* kind = nodes ? "node" : "agent";
  std::vector<dt::AdminTelegramBinding> recipients;
  if (auto failure = errors::Capture([&] {
        recipients = StillAdmins(
            ctx, *roles_,
            bindings_->FindRecipients(ctx, nodes ? dt::AdminAlertKind::NodeOffline : dt::AdminAlertKind::AgentOffline),
            *log_);
      })) {
    log_->Error(nodes ? "failed to find bindings for node offline notification"
                      : "failed to find bindings for agent offline notification",
                "error", failure);
    // The pass stops here and counts as a single error, however many resources it would have
    // covered.
    return Counts{0, 1};
  }
  // Besides saving the fleet read, this guarantees that front() below has an element.
  if (recipients.empty()) return {};

  // The smallest threshold makes the first coarse filter; each recipient's own is applied before
  // sending. With thresholds of 5 and 30 minutes, anything silent for more than 5 is looked at.
  int min_threshold = recipients.front().OfflineThresholdMinutes();
  for (const auto& r : recipients) min_threshold = std::min(min_threshold, r.OfflineThresholdMinutes());
  // One reading of the clock serves both the cut and the minutes in the message, so the two cannot
  // disagree during a slow pass.
  const shared::Instant now = shared::biztime::NowUTC();
  const shared::Instant cut = now - std::chrono::minutes(min_threshold);

  std::vector<MonitoredResource> all;
  if (auto failure = errors::Capture([&] { all = nodes ? fleet_->ListNodes(ctx) : fleet_->ListAgents(ctx); })) {
    log_->Error(nodes ? "failed to find offline nodes" : "failed to find offline agents", "error", failure);
    return Counts{0, 1};
  }

  Counts counts;
  for (const auto& res : all) {
    // A resource never seen has no silence to measure and is skipped. So is one last seen exactly
    // at the cut: with a threshold of 5 it must be silent for longer than 5 minutes.
    if (!res.LastSeenAt || *res.LastSeenAt >= cut) continue;
    if (!nodes && !res.Enabled) continue;
    // Tested before the lock, so a muted resource holds none and can alert at the next check after
    // it is unmuted.
    if (res.MuteNotification) {
      log_->Debug(nodes ? "node offline notification skipped: muted" : "agent offline notification skipped: muted",
                  nodes ? "node_sid" : "agent_sid", res.SID, nodes ? "node_name" : "agent_name", res.Name);
      continue;
    }
    // The type is part of the lock's key because nodes and agents are numbered separately: node 7
    // must not block agent 7.
    const std::string lock_type = std::string(kind) + "_offline";
    bool acquired = false;
    if (auto failure =
            errors::Capture([&] { acquired = locks_->TryAcquireAlertLock(ctx, lock_type, res.ID, kAlertLockTTL); })) {
      log_->Error("failed to acquire alert lock", "type", lock_type, "resource_id", res.ID, "error", failure);
      ++counts.errors;
      // Without an answer from the lock store the resource is skipped, since sending anyway could
      // repeat the alert from every process.
      continue;
    }
    // Somebody already alerted for this resource within the last 30 minutes, or is doing so now.
    // This is the normal quiet case and is not counted as an error.
    if (!acquired) continue;

    const std::int64_t minutes = MinutesSince(res.LastSeenAt, now);
    const std::string text = nodes
                                 ? messages::BuildNodeOfflineCheckMessage(res.SID, res.Name, res.LastSeenAt, minutes)
                                 : messages::BuildAgentOfflineCheckMessage(res.SID, res.Name, res.LastSeenAt, minutes);
    const auto keyboard = MuteKeyboard(kind, res.SID);
    // One successful send is enough to keep the lock. A recipient whose own send failed is then
    // not retried until the lock runs out.
    bool delivered = false;
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      const auto& r = recipients[i];
      if (nodes ? !r.NotifyNodeOffline() : !r.NotifyAgentOffline()) continue;
      // Applies the recipient's own limit: after 10 silent minutes an admin with threshold 5 gets
      // the message and one with 30 is passed over.
      if (minutes < r.OfflineThresholdMinutes()) continue;
      if (auto failure =
              errors::Capture([&] { bot_->SendMessageWithInlineKeyboard(r.TelegramUserID(), text, keyboard); })) {
        log_->Error(nodes ? "failed to send node offline notification" : "failed to send agent offline notification",
                    "telegram_user_id", r.TelegramUserID(), nodes ? "node_id" : "agent_id", res.ID, "error", failure);
        ++counts.errors;
        continue;
      }
      ++counts.sent;
      delivered = true;
      if (i + 1 < recipients.size() && pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    // Nobody got it: let the next check try again instead of waiting out
    // the lock.
    if (!delivered) (void)errors::Capture([&] { locks_->ClearAlert(ctx, lock_type, res.ID); });
  }
  return counts;
}

}  // namespace tavok::application::telegram
