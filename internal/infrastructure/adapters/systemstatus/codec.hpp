#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/common/dto/system_status.hpp"

namespace tavok::infrastructure::cache {
class EncodedCommands;
struct Reply;
}  // namespace tavok::infrastructure::cache

namespace tavok::infrastructure::adapters::systemstatus {

// The flat Redis hash form of an agent's status: one field per metric,
// named by its JSON key. Node status hashes ("node:<id>:status") and the
// forward-agent status hashes are written and read through these two.

// Exactly the 66 metric fields, in their order: numbers with two decimals
// ("%.2f") or in decimal, strings cut to their limit in bytes. Never
// "updated_at"; the store adds it.
std::vector<std::pair<std::string, std::string>> ToRedisFields(const application::common::dto::SystemMetrics& status);
// The same fields appended to a command as it is sent: field, value, field,
// value, ...
void AppendRedisFields(const application::common::dto::SystemMetrics& status, std::vector<std::string>& out);
// The same words added to an encoded command (132 of them).
void AppendRedisFields(const application::common::dto::SystemMetrics& status, cache::EncodedCommands& out);

// Reads a hash as HGETALL returns it (updated_at included). Never fails: a
// field that is missing or holds no number of its kind reads as 0; a number
// is taken from the start of the text (leading blanks skipped, the rest
// after the number ignored), unsigned fields take no sign, and a number that
// does not fit its field reads as 0.
application::common::dto::SystemStatus ParseSystemStatus(const std::map<std::string, std::string, std::less<>>& hash);

// The same from an HGETALL reply as it came (a page of statuses is
// thousands of fields, read here without a map of each); nothing for an
// empty hash. Throws as cache::ToHash does for a reply that is no hash.
std::optional<application::common::dto::SystemStatus> ParseSystemStatusReply(const cache::Reply& reply);

}  // namespace tavok::infrastructure::adapters::systemstatus
