#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the server processes tell each other about their agents, over one
// Redis channel: notices of stored changes (the process that holds the
// agent's websocket pushes from its own store reads), and requests that
// need the holder (queue a frame, offer a frame to every agent) with their
// replies.
namespace tavok::shared {
class Context;
}

namespace tavok::application::agenthub {

// The one channel of the agents' notices, requests and replies.
inline constexpr std::string_view kAgentChannel = "tavok:agents";

// Which registry of the hub an agent is in.
enum class AgentSide { Node, Forward };
// "node" or "agent", as messages and keys name them.
std::string_view SideName(AgentSide side);

// Notice kinds. Each asks the process that holds the agent (or agents) to
// push what its store now says.
inline constexpr std::string_view kNoticeNodeConfig = "node_config";      // ID: node; "config_sync"
inline constexpr std::string_view kNoticeRule = "rule";                   // ID: agent; RuleSID, Change
inline constexpr std::string_view kNoticeNodeAddress = "node_address";    // ID: node; the agents whose rules target it
inline constexpr std::string_view kNoticeAgentAddress = "agent_address";  // ID: agent; the agents before it
inline constexpr std::string_view kNoticeAgentPorts = "agent_ports";      // ID: agent; the agents before it
inline constexpr std::string_view kNoticeBlocked = "blocked_protocols";   // ID: agent
inline constexpr std::string_view kNoticeDisconnect = "disconnect";       // ID: agent; its connection is closed
inline constexpr std::string_view kNoticeProbeResult = "probe_result";    // ID: agent; Data: the result
// For the administrators' browsers of the other processes: Data is
// {"event", "sid", "name"} ("node:online", "node:offline", "agent:online",
// "agent:offline").
inline constexpr std::string_view kNoticeAdminEvent = "admin_event";
// A process took a connection of the agent (ID) now: the process holding
// an older one closes it. Published when the connection registers, with
// the agent's presence mark in the same step, so that Redis gives the
// notices, and the marks, one order every process sees alike; "request"
// names the registration.
inline constexpr std::string_view kNoticeNodeTakeover = "node_takeover";
inline constexpr std::string_view kNoticeAgentTakeover = "agent_takeover";
// Never published: the full pushes a process sends the agents it holds
// after it lost the channel for a while.
inline constexpr std::string_view kNoticeNodeFullSync = "node_full_sync";    // ID: node
inline constexpr std::string_view kNoticeAgentFullSync = "agent_full_sync";  // ID: agent

struct AgentNotice {
  std::string Kind;
  std::uint64_t ID = 0;
  std::string RuleSID;  // "rule": the rule's public id (a deleted rule can no longer be read)
  std::string Change;   // "rule": "added", "updated" or "removed"
  std::string Data;     // "probe_result": the result as the agent sent it (JSON text)
};

// Runs what a notice asks for the agents this process holds; failures are
// logged, never thrown.
class AgentNoticeReceiver {
 public:
  virtual ~AgentNoticeReceiver() = default;
  virtual void OnNotice(const shared::Context& ctx, const AgentNotice& notice) = 0;
};

// Message types on the channel.
inline constexpr std::string_view kMessageNotice = "notice";
inline constexpr std::string_view kMessageSend = "send";            // queue Frame to agent ID of Side at process To
inline constexpr std::string_view kMessageSent = "sent";            // its reply: Result
inline constexpr std::string_view kMessageBroadcast = "broadcast";  // offer Frame to every agent of Side
inline constexpr std::string_view kMessageCounted = "counted";      // its reply: Notified of Total

// Results of a "send".
inline constexpr std::string_view kSentOK = "ok";
inline constexpr std::string_view kSentNotConnected = "not_connected";
inline constexpr std::string_view kSentQueueFull = "queue_full";

// One message on the channel.
struct ReachMessage {
  std::string Type;
  std::string Origin;   // the process that sent it
  std::string To;       // a "send" and every reply: the one process meant
  std::string Request;  // requests and replies: the asker's request id
  AgentSide Side = AgentSide::Node;
  std::uint64_t ID = 0;
  std::string Frame;
  std::string Result;
  int Notified = 0;
  int Total = 0;
  AgentNotice Notice;
};

// JSON text: {"type", "origin", then only what the type uses}. A notice
// carries its maker's id for it as "request".
std::string EncodeReachMessage(const ReachMessage& m);
// Throws std::invalid_argument for text that is not such a message (no
// type, a member of the wrong type, an unknown side). Read as any text
// from outside is (utils::ParseUntrustedJSON); members it does not know
// (the channel's seal) are skipped.
ReachMessage DecodeReachMessage(std::string_view payload);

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

// The channel as a process sends on it. What goes on it is sealed there:
// only processes of this deployment, holding its key, make a message that
// is taken, and each once, fresh (pubsub::SealedChannel).
class AgentChannel {
 public:
  virtual ~AgentChannel() = default;
  // Sends one message (EncodeReachMessage) to every server process (this
  // one's receiver included), now and once: requests and their replies,
  // which have reply times of their own. Returns how many receivers took
  // it. Throws when Redis fails.
  virtual long long Publish(const shared::Context& ctx, const std::string& message) = 0;
  // Sends a notice to every server process: now, or, when Redis fails (or
  // earlier notices still wait), again later, off the caller's thread and
  // in order. Whether it went out now.
  virtual bool Announce(const shared::Context& ctx, const std::string& message) = 0;
  // Sends a takeover notice and marks the agent as held by `holder` in the
  // presence store, in one step: the last notice published is the last
  // mark written. Once, now; throws when Redis fails.
  virtual void PublishTakeover(const shared::Context& ctx, const std::string& message, AgentSide side, std::uint64_t id,
                               const std::string& holder) = 0;
  // Whether this process's receiver is subscribed now.
  virtual bool Up() const = 0;
};

}  // namespace tavok::application::agenthub
