#pragma once

#include <string_view>

namespace tavok::application::common::dto {

struct SystemMetrics;

// How a node agent's message reads when taken straight from its text.
enum class StatusMessageRead {
  Status,          // a hub message of type "status" whose "data" reads as metrics
  OtherType,       // a hub message of another type
  NotHubMessage,   // JSON that IsNodeHubMessage refuses
  InvalidJSON,     // what ParseUntrustedJSON discards
  UnreadableData,  // a status report whose "data" MetricsFromJSON refuses
};

// Reads a node agent's message from its text without building a parsed
// value, nor running the parser: the same checks as the node hub
// handler's IsNodeHubMessage over ParseUntrustedJSON (the texts it
// discards are InvalidJSON), and for a status report the metrics of its
// "data" as MetricsFromJSON reads them (a null or missing "data", no
// metrics). Members count in text order, a later one of the same key
// replacing an earlier one, as in a parsed value. Sets `metrics` only on
// Status. Status reports are what agents send most; this spares each one a
// parsed tree.
StatusMessageRead ReadStatusMessage(std::string_view text, SystemMetrics& metrics);

}  // namespace tavok::application::common::dto
