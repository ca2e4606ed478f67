/*
 * Takes JSON messages from forward agents, turns them into typed values and passes these on:
 * traffic items to the intake, status to the report use case. Parsing comes first, so a message
 * that cannot be read is recorded under its agent id and nothing of it is passed on. The traffic
 * handler also tells its caller whether the message was its own; the status handler returns
 * nothing, and its failures end in the log.
 */
#include "internal/application/agents/forward_agent_messages.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/forward/agents/agent_message_parsing.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/intake/forward_traffic_intake.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::agents {

namespace {

using nlohmann::json;
namespace errors = shared::errors;

}  // namespace

// ------------------------------------------------------------------ traffic

TrafficMessageHandler::TrafficMessageHandler(std::shared_ptr<intake::ForwardTrafficIntake> intake,
                                             shared::logger::LoggerPtr logger,
                                             std::shared_ptr<shared::logger::RecordLimit> records)
    : intake_(std::move(intake)), log_(std::move(logger)), unreadable_(std::move(records), "agent_id") {
  if (!intake_) throw std::invalid_argument("TrafficMessageHandler: no traffic intake");
}

// True means the message was taken, not that traffic was counted: an event_type of "traffic"
// without extra, or with one that fails to parse, still gives true. Another type, or an event_type
// such as "online", gives false.
bool TrafficMessageHandler::HandleMessage(std::uint64_t agent_id, const std::string& type, const json& data) {
  if (type != "event") return false;
  if (!data.is_object()) {
    unreadable_.Record(agent_id, "failed to parse event data", "not an object");
    return false;
  }
  auto et = data.find("event_type");
  // The string test must precede get, which throws on any other JSON type, and this line is
  // outside the try.
  if (et == data.end() || !et->is_string() || et->get<std::string>() != "traffic") return false;
  auto extra = data.find("extra");
  if (extra == data.end() || extra->is_null()) return true;
  std::vector<common::dto::ReportedTraffic> items;
  try {
    items = forward::ParseRuleTrafficItems(*extra, false);
  } catch (const std::exception& e) {
    unreadable_.Record(agent_id, "failed to parse traffic message", e.what());
    return true;
  }
  // Logged before Accept because the count has to be read while items still holds its elements.
  log_->Debug("traffic event received", "agent_id", agent_id, "rules_count", items.size());
  intake_->Accept(agent_id, std::move(items));
  return true;
}

// ------------------------------------------------------------------ status

ForwardStatusHandler::ForwardStatusHandler(std::shared_ptr<forward::ReportAgentStatusUseCase> report,
                                           shared::logger::LoggerPtr logger,
                                           std::shared_ptr<shared::logger::RecordLimit> records)
    : report_(std::move(report)),
      log_(std::move(logger)),
      records_(std::move(records)),
      unreadable_(records_, "agent_id") {
  if (!report_) throw std::invalid_argument("ForwardStatusHandler: no status report");
  // HandleStatus writes failed reports through records_ directly, so it is needed beyond building
  // unreadable_.
  if (!records_) throw std::invalid_argument("ForwardStatusHandler: no record limit");
}

void ForwardStatusHandler::HandleStatus(std::uint64_t agent_id, const json& data) {
  forward::AgentStatus status;
  try {
    status = forward::ParseAgentStatus(data);
  } catch (const std::exception& e) {
    unreadable_.Record(agent_id, "failed to parse forward status data", e.what());
    return;
  }
  // The report runs under a background context, as no caller's context reaches this method. A
  // failure is logged as an error and ends the call, so the debug line below appears only after a
  // report that succeeded.
  if (auto failure = errors::Capture([&] { report_->Execute(shared::Context::Background(), agent_id, status); })) {
    records_->WriteLast(shared::logger::Level::Error, "failed to report forward agent status", {}, "agent_id", agent_id,
                        "error", failure);
    return;
  }
  log_->Debug("forward agent status updated via websocket", "agent_id", agent_id, "active_rules", status.ActiveRules,
              "agent_version", status.AgentVersion);
}

}  // namespace tavok::application::agents
