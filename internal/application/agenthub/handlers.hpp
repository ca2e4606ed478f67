#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/common/dto/system_status.hpp"

// What the agent hub hands agents' messages to.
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
  // data: the message's "data" member (null when it had none).
  virtual bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) = 0;
  // The handler's name, for the log.
  virtual std::string String() const = 0;
};

}  // namespace tavok::application::agenthub
