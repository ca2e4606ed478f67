#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/common/dto/system_status.hpp"

namespace tavok::shared {
class Context;
}

// What the agent hub hands agents' messages to, and the faces it serves
// those who push to the agents it holds.
namespace tavok::application::agenthub {

// Receives the "status" reports of one kind of agent.
class StatusHandler {
 public:
  virtual ~StatusHandler() = default;
  // data: the message's "data" member (null when it had none).
  virtual void HandleStatus(std::uint64_t id, const nlohmann::json& data) = 0;
  // A report whose data was read into its metrics on the way (node agents'
  // reports, read from their text); by default the same as HandleStatus
  // with those metrics as its data.
  virtual void HandleMetrics(std::uint64_t id, common::dto::SystemMetrics metrics);
};

// Takes the forward-agent messages it knows; the hub offers each message
// to the handlers in their order and stops at the first that takes it.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // data: the message's "data" member (null when it had none). A message
  // of the handler's type whose data it cannot read throws
  // UnreadableMessage (unreadable_messages.hpp), which the agent's reader
  // records.
  virtual bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) = 0;
  // The handler's name, for the log.
  virtual std::string String() const = 0;
};

// The hub as the node pushes see it (nodesync's NodeSyncHub).
class NodeSyncHub {
 public:
  virtual ~NodeSyncHub() = default;
  // True while the node has a registered websocket connection here.
  virtual bool IsNodeOnline(std::uint64_t node_id) const = 0;
  // Queues one text frame without blocking; throws the hub's not-connected
  // or queue-full error.
  virtual void SendMessageToNode(std::uint64_t node_id, std::string frame) = 0;
  // The nodes connected here (none where the hub cannot tell).
  virtual std::vector<std::uint64_t> NodeIDs() const { return {}; }
};

// The full configuration push to a node that just connected.
class NodeConfigFullSyncer {
 public:
  virtual ~NodeConfigFullSyncer() = default;
  virtual void FullSyncToNode(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

// The full rule push to a forward agent that just connected.
class AgentConfigFullSyncer {
 public:
  virtual ~AgentConfigFullSyncer() = default;
  virtual void FullSyncToAgent(const shared::Context& ctx, std::uint64_t agent_id) = 0;
};

}  // namespace tavok::application::agenthub
