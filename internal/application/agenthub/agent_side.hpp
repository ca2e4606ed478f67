#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavok::shared {
class Context;
}

// The two kinds of agent the hub holds, and what it tells the other server
// processes about the connections it holds.
namespace tavok::application::agenthub {

// Which registry of the hub an agent is in.
enum class AgentSide { Node, Forward };
// "node" or "agent", as messages and keys name them.
std::string_view SideName(AgentSide side);

// Where a process keeps, for every server process to read, which process
// holds each agent's websocket. A mark lives a short while unless renewed,
// so the marks of a process that died go away by themselves.
class AgentPresence {
 public:
  virtual ~AgentPresence() = default;
  // This process holds the agent's connection now (a mark of another
  // process is replaced: the newest connection is the agent's).
  virtual void Mark(const shared::Context& ctx, AgentSide side, std::uint64_t id) = 0;
  // This process let go of it: the mark goes, unless another process has
  // marked the agent since.
  virtual void Clear(const shared::Context& ctx, AgentSide side, std::uint64_t id) = 0;
  // Keeps this process's marks of the agents it holds alive, and puts back
  // any that went missing; never takes the mark of another process. Keeps
  // this process listed among the live ones too (Join).
  virtual void Renew(const shared::Context& ctx, const std::vector<std::pair<AgentSide, std::uint64_t>>& held) = 0;
  // The process that holds the agent, nothing when none does.
  virtual std::optional<std::string> Holder(const shared::Context& ctx, AgentSide side, std::uint64_t id) = 0;
  // Lists this process among the live processes of its deployment for as
  // long as a mark lives, unless renewed.
  virtual void Join(const shared::Context& ctx) = 0;
  // The processes of this deployment listed live now (this one included):
  // those a broadcast waits for.
  virtual std::vector<std::string> Processes(const shared::Context& ctx) = 0;
  // This process is going: no longer listed.
  virtual void Leave(const shared::Context& ctx) = 0;
};

// Where the hub announces that it took an agent's connection (the reach):
// the agent's older connection at another process is closed.
// registration: the new connection's name (HubConn::Registration).
class AgentTakeovers {
 public:
  virtual ~AgentTakeovers() = default;
  virtual void TakeOver(const shared::Context& ctx, AgentSide side, std::uint64_t id,
                        const std::string& registration) = 0;
};

}  // namespace tavok::application::agenthub
