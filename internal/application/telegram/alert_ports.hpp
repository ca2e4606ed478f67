#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/application/payment/usecases/ports.hpp"
#include "internal/application/user/usecases/new_user_notice.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}

// The notices administrators receive through the bot, as the parts that
// raise them see them.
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

// What the agent hub's connection callbacks call when a node agent or a
// forward agent connects or drops off.
class AgentAlertNotifier {
 public:
  virtual ~AgentAlertNotifier() = default;
  virtual void NotifyNodeOnline(const shared::Context& ctx, const NotifyNodeOnlineCommand& cmd) = 0;
  virtual void NotifyNodeOffline(const shared::Context& ctx, const NotifyNodeOfflineCommand& cmd) = 0;
  virtual void NotifyAgentOnline(const shared::Context& ctx, const NotifyAgentOnlineCommand& cmd) = 0;
  virtual void NotifyAgentOffline(const shared::Context& ctx, const NotifyAgentOfflineCommand& cmd) = 0;
};

// The new-user and payment notices take the records of the ports they fill.
using NotifyNewUserCommand = user::AdminNewUserCommand;
using NotifyPaymentSuccessCommand = payment::AdminPaymentCommand;

}  // namespace tavok::application::telegram
