#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/agenthub/unreadable_messages.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::application::intake {
class ForwardTrafficIntake;
}

namespace tavok::application::forward {
class ReportAgentStatusUseCase;
}

// What the forward agents' websocket messages become: traffic for the
// intake, status reports for the store.
namespace tavok::application::agents {

// Traffic events of forward agents ("event" with event_type "traffic"):
// read and handed to the forward traffic intake, which judges and counts
// them off the agent's reader. What cannot be read is recorded as every
// unreadable message is (agenthub::UnreadableMessages).
class TrafficMessageHandler final : public agenthub::MessageHandler {
 public:
  TrafficMessageHandler(std::shared_ptr<intake::ForwardTrafficIntake> intake, shared::logger::LoggerPtr logger,
                        std::shared_ptr<shared::logger::RecordLimit> records);

  bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) override;
  std::string String() const override { return "TrafficMessageHandler"; }

 private:
  std::shared_ptr<intake::ForwardTrafficIntake> intake_;
  shared::logger::LoggerPtr log_;
  agenthub::UnreadableMessages unreadable_;
};

// The hub's status handler for forward agents: a "status" message becomes a
// status report. A report that fails is recorded here, where it is
// answered, through the process's record limit: while Redis is away every
// report fails alike.
class ForwardStatusHandler final : public agenthub::StatusHandler {
 public:
  ForwardStatusHandler(std::shared_ptr<forward::ReportAgentStatusUseCase> report, shared::logger::LoggerPtr logger,
                       std::shared_ptr<shared::logger::RecordLimit> records);
  void HandleStatus(std::uint64_t agent_id, const nlohmann::json& data) override;

 private:
  std::shared_ptr<forward::ReportAgentStatusUseCase> report_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
  agenthub::UnreadableMessages unreadable_;
};

}  // namespace tavok::application::agents
