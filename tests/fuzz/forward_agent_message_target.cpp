// What a forward agent sends over its websocket, read as the forward hub
// handler and the message handlers behind it read it: the envelope, status
// reports, traffic events, configuration acknowledgements, probe results
// and rule sync reports. Each reader gives a record or refuses with the
// error its handler catches and logs; nothing else may leave it. A probe
// result for a task of another process is passed on as JSON text and read
// there by the same reader: it must read the same.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/application/forward/agents/agent_message_parsing.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

namespace {

namespace forward_app = ::tavok::application::forward;
namespace hub = ::tavok::interfaces::http::handlers;

constexpr std::string_view kForwardTarget = "forward_agent_message";

void CheckForwardStatus(const nlohmann::json& data) {
  try {
    const forward_app::AgentStatus status = forward_app::ParseAgentStatus(data);
    Expect(!::tavok::shared::utils::ParseUntrustedJSON(status.System).is_discarded(), kForwardTarget,
           "the stored system record does not read back");
  } catch (const std::exception&) {
  }
}

void CheckForwardEvent(const nlohmann::json& data) {
  if (!data.is_object()) return;
  const auto event_type = data.find("event_type");
  if (event_type != data.end() && event_type->is_string() && event_type->get<std::string>() == "traffic") {
    const auto extra = data.find("extra");
    if (extra == data.end() || extra->is_null()) return;
    try {
      (void)forward_app::ParseRuleTrafficItems(*extra, false);
    } catch (const std::exception&) {
    }
    return;
  }
  std::string type;
  std::string text;
  hub::ReadForwardEvent(data, type, text);
}

void CheckRuleSyncStatus(const nlohmann::json& data) {
  if (data.is_null()) return;
  try {
    for (const auto& item : forward_app::ParseRuleSyncStatusItems(data, false)) (void)item;
  } catch (const std::exception&) {
  }
}

void CheckProbeResult(const nlohmann::json& data) {
  const auto read = forward_app::ParseProbeResult(data);
  if (!read) return;
  // Passed on as the probe service does, and read back as the other
  // process reads it.
  const std::string passed = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const nlohmann::json received = ::tavok::shared::utils::ParseUntrustedJSON(passed);
  const auto again = received.is_discarded() ? std::nullopt : forward_app::ParseProbeResult(received);
  Expect(again.has_value(), kForwardTarget, "a probe result passed on does not read back");
  if (!again) return;
  Expect(again->TaskID == read->TaskID && again->Success == read->Success && again->LatencyMs == read->LatencyMs &&
             again->Error == read->Error && again->MinLatencyMs == read->MinLatencyMs &&
             again->MaxLatencyMs == read->MaxLatencyMs && again->AvgLatencyMs == read->AvgLatencyMs &&
             again->PacketLoss == read->PacketLoss,
         kForwardTarget, "a probe result passed on reads differently");
}

}  // namespace

int FuzzForwardAgentMessage(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json message = ::tavok::shared::utils::ParseUntrustedJSON(InputText(data, size));
  std::string type;
  if (!hub::IsForwardHubMessage(message, type)) return 0;
  static const nlohmann::json kNoData;
  const auto it = message.find("data");
  const nlohmann::json& body = it == message.end() ? kNoData : *it;
  if (type == "status") CheckForwardStatus(body);
  if (type == "event") CheckForwardEvent(body);
  if (type == "config_ack") (void)forward_app::ParseConfigAck(body);
  if (type == "probe_result") CheckProbeResult(body);
  if (type == "rule_sync_status") CheckRuleSyncStatus(body);
  return 0;
}

}  // namespace tavok::fuzz
