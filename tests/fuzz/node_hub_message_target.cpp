// What a node agent sends over its websocket: the message envelope, a
// status report and a traffic event, read as the node hub handler reads
// them. Each reader either gives a record or refuses with the error its
// handler catches; nothing else may leave it. A status report read straight
// from the text reads as the parsed message does.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/status_message.hpp"
#include "internal/application/common/dto/system_status.hpp"
#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/unicode_text.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

namespace {

namespace dto = ::tavok::application::common::dto;
namespace hub = ::tavok::interfaces::http::handlers;

constexpr std::string_view kNodeHubTarget = "node_hub_message";

void CheckNodeStatus(const nlohmann::json& data) {
  if (data.is_null()) return;
  dto::SystemStatus status;
  try {
    static_cast<dto::SystemMetrics&>(status) = dto::MetricsFromJSON(data);
  } catch (const std::exception&) {
    return;
  }
  // What is kept of the report fits its columns and can be shown; a
  // printable text too long for its column keeps its start, cut where a
  // character begins (at most three bytes short of the column).
  const dto::SystemStatus reported = status;
  (void)dto::DropUnfitTexts(status);
  struct Column {
    const std::string* kept;
    const std::string* sent;
    std::size_t max_bytes;
  };
  for (const Column& column :
       {Column{&status.AgentVersion, &reported.AgentVersion, 32}, Column{&status.Platform, &reported.Platform, 20},
        Column{&status.Arch, &reported.Arch, 20}, Column{&status.Hostname, &reported.Hostname, 255}}) {
    const std::string& kept = *column.kept;
    Expect(kept.size() <= column.max_bytes && ::tavok::shared::utils::unicode::IsPrintableText(kept), kNodeHubTarget,
           "an unfit text was kept");
    if (!::tavok::shared::utils::unicode::IsPrintableText(*column.sent)) continue;
    const std::string& sent = *column.sent;
    Expect(
        sent.size() <= column.max_bytes ? kept == sent : sent.starts_with(kept) && kept.size() + 3 >= column.max_bytes,
        kNodeHubTarget, "a printable text was dropped or cut short");
  }
  const std::string shown = ::tavok::shared::utils::DumpJSON(dto::ToJSON(status));
  Expect(!::tavok::shared::utils::ParseUntrustedJSON(shown).is_discarded(), kNodeHubTarget,
         "the status record does not read back");
}

void CheckNodeEvent(const nlohmann::json& data) {
  std::string event_type;
  std::string text;
  if (!hub::ReadNodeEvent(data, event_type, text) || event_type != "traffic") return;
  const auto extra = data.find("extra");
  if (extra == data.end() || extra->is_null()) return;
  try {
    const auto reports = hub::ParseTrafficReports(*extra);
    Expect(reports.size() == extra->size(), kNodeHubTarget, "a traffic report was lost or made up");
  } catch (const std::invalid_argument&) {
  }
}

// The reading straight from the text (what the connection's reader does
// with a status report) agrees with the reading of the parsed message.
void CheckTextReading(std::string_view text, const nlohmann::json& message) {
  dto::SystemMetrics metrics;
  const dto::StatusMessageRead read = dto::ReadStatusMessage(text, metrics);
  if (message.is_discarded()) {
    Expect(read == dto::StatusMessageRead::InvalidJSON, kNodeHubTarget, "text the parser refuses was read");
    return;
  }
  std::string type;
  if (!hub::IsNodeHubMessage(message, type)) {
    Expect(read == dto::StatusMessageRead::NotHubMessage, kNodeHubTarget, "a message that is none was read as one");
    return;
  }
  if (type != "status") {
    Expect(read == dto::StatusMessageRead::OtherType, kNodeHubTarget, "the type read from the text differs");
    return;
  }
  const auto it = message.find("data");
  std::optional<dto::SystemMetrics> parsed;
  if (it == message.end() || it->is_null()) {
    parsed.emplace();
  } else {
    try {
      parsed = dto::MetricsFromJSON(*it);
    } catch (const std::exception&) {
    }
  }
  if (!parsed) {
    Expect(read == dto::StatusMessageRead::UnreadableData, kNodeHubTarget, "refused metrics were read from the text");
    return;
  }
  Expect(read == dto::StatusMessageRead::Status, kNodeHubTarget, "a status report was refused from the text");
  Expect(metrics == *parsed, kNodeHubTarget, "the metrics read from the text differ");
}

}  // namespace

int FuzzNodeHubMessage(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = InputText(data, size);
  const nlohmann::json message = ::tavok::shared::utils::ParseUntrustedJSON(text);
  CheckTextReading(text, message);
  std::string type;
  if (!hub::IsNodeHubMessage(message, type)) return 0;
  static const nlohmann::json kNoData;
  const auto it = message.find("data");
  const nlohmann::json& body = it == message.end() ? kNoData : *it;
  if (type == "status") CheckNodeStatus(body);
  if (type == "event") CheckNodeEvent(body);
  return 0;
}

}  // namespace tavok::fuzz
