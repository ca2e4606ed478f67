#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/common/dto/reported_traffic.hpp"

// What the agents' websocket handlers read from a message before anything
// is done with it: pure functions over the parsed JSON, kept apart from the
// handlers so that they can be exercised alone.
namespace tavok::interfaces::http::handlers {

// Whether a node agent's message is a hub message: an object whose "type"
// and "node_id", when present and not null, are strings, and whose
// "timestamp", when present, is a whole number or null. Sets `type` (empty
// when absent). ReadStatusMessage (application/common/dto/status_message)
// takes the same messages straight from their text.
bool IsNodeHubMessage(const nlohmann::json& message, std::string& type);

// Whether the "data" of a node's "event" is a node event: null, or an
// object whose "event_type" and "message", when present and not null, are
// strings (set from them).
bool ReadNodeEvent(const nlohmann::json& data, std::string& event_type, std::string& text);

// Reads the "extra" of a traffic event: a list of reports whose counters
// are whole numbers within signed 64 bits. Anything else (a fraction, a
// string, a number out of range, a list that is not a list) fails the whole
// list: throws std::invalid_argument with the reason.
// Each report's subscription id is the item's id.
std::vector<application::common::dto::ReportedTraffic> ParseTrafficReports(const nlohmann::json& extra);

// Whether a forward agent's message is a hub message (an object with a
// string "type"); sets `type`.
bool IsForwardHubMessage(const nlohmann::json& message, std::string& type);

// The "event_type" and "message" of a forward agent's event that no
// handler took, for the log: each empty unless it is a string.
void ReadForwardEvent(const nlohmann::json& data, std::string& event_type, std::string& text);

}  // namespace tavok::interfaces::http::handlers
