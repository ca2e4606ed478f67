#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/agenthub/agent_side.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/relay.hpp"

// What the server processes tell each other about their agents, over one
// Redis channel: notices of stored changes (the process that holds the
// agent's websocket pushes from its own store reads), and requests that
// need the holder (queue a frame, offer a frame to every agent) with their
// replies.
namespace tavok::shared {
class Context;
}
namespace tavok::application::nodesync {
class NodeConfigSyncService;
}
namespace tavok::application::forward {
class ConfigSyncService;
class ProbeService;
}  // namespace tavok::application::forward
namespace tavok::application::adminhub {
class AdminHub;
}

namespace tavok::application::agents {

using agenthub::AgentSide;
using agenthub::SideName;

// The one channel of the agents' notices, requests and replies.
inline constexpr std::string_view kAgentChannel = "tavok:agents";

// Notice kinds. Each asks the process that holds the agent (or agents) to
// push what its store now says; what each asks, and where it runs, is its
// row in the table (agent_notices.cpp).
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
// after it lost the channel for a while, and a forward agent that connects
// here.
inline constexpr std::string_view kNoticeNodeFullSync = "node_full_sync";    // ID: node
inline constexpr std::string_view kNoticeAgentFullSync = "agent_full_sync";  // ID: agent

struct AgentNotice {
  std::string Kind;
  std::uint64_t ID = 0;
  std::string RuleSID;  // "rule": the rule's public id (a deleted rule can no longer be read)
  std::string Change;   // "rule": "added", "updated" or "removed"
  std::string Data;     // "probe_result": the result as the agent sent it (JSON text)
  // "rule": a subscription's switch (Change says which way): the holder
  // tells what the rule and its subscription say when the push runs. An
  // older reader skips the member and pushes Change as it always did.
  bool AsStored = false;
};

// Runs what a notice asks for the agents this process holds; failures are
// logged, never thrown.
class AgentNoticeReceiver {
 public:
  virtual ~AgentNoticeReceiver() = default;
  virtual void OnNotice(const shared::Context& ctx, const AgentNotice& notice) = 0;
};
// Bound once what the pushes need exists (after the hub and its reach).
using AgentNoticeReceiverRelay = shared::utils::Relay<AgentNoticeReceiver>;

// Where what a notice asks runs in a process that holds an agent it
// concerns.
enum class NoticeLane {
  // In the node's own queue, when the node is held here.
  Node,
  // In the one queue of every forward agent's pushes, when the agent is
  // held here.
  Agent,
  // In that queue too, when any forward agent is held here: which agents
  // the notice reaches takes a store read.
  AnyAgent,
  // Handed over at once, on the receiving thread: a probe that waits for a
  // result holds a request, and browsers' events are only queued.
  AtOnce,
  // The hub closes the agent's connection.
  Disconnect,
  // Read on the receiving thread by the hub's registrations (a connection
  // it ends gets no notice the channel carries after it).
  Takeover,
};

// What the pushes re-read and push with.
struct AgentPushServices {
  std::shared_ptr<nodesync::NodeConfigSyncService> Nodes;
  std::shared_ptr<forward::ConfigSyncService> Agents;
  std::shared_ptr<forward::ProbeService> Probes;
  std::shared_ptr<adminhub::AdminHub> Admin;
};

// One kind of notice: its name on the channel, where it runs, and what it
// asks of the agents held here (none for the hub's own kinds).
struct NoticeKind {
  std::string_view Name;
  NoticeLane Lane;
  // False for the pushes a process makes of itself only (ChannelRepair):
  // read from the channel they are dropped.
  bool Published;
  void (*Push)(const AgentPushServices& services, const shared::Context& ctx, const AgentNotice& notice);
};

// The kind's row of the table; nothing for a kind this version does not
// know.
const NoticeKind* FindNoticeKind(std::string_view name);

// What a notice of a stored change asks of the agents held here, by its
// row: the services re-read the store and push.
class LocalAgentPushes final : public AgentNoticeReceiver {
 public:
  LocalAgentPushes(AgentPushServices services, shared::logger::LoggerPtr log);
  void OnNotice(const shared::Context& ctx, const AgentNotice& notice) override;

 private:
  AgentPushServices services_;
  shared::logger::LoggerPtr log_;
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

// What the channel's receiver hands on, on its thread (AgentReach).
class AgentChannelListener {
 public:
  virtual ~AgentChannelListener() = default;
  // One message from the channel, admitted by it (sealed by a process of
  // this deployment, fresh, taken once). Returns the reader's error when it
  // is no message of this version, for the channel to count among its
  // refusals and record; nothing when it was read.
  virtual std::optional<std::string> Receive(std::string_view payload) = 0;
  // The receiver subscribed.
  virtual void ChannelUp() = 0;
  // The receiver subscribed again after a gap: what was published in it was
  // lost.
  virtual void ChannelRepair() = 0;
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

}  // namespace tavok::application::agents
