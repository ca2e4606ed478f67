#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavok::shared::utils {

// Redis keeps keys apart by database number but not its channels: every
// process on one Redis server hears every message, whichever database it
// uses. Two deployments may share a Redis server (staging beside
// production, or the tests running side by side), and the messages name
// things by internal ids that repeat from one database to the next, so
// each message the server processes send each other carries the scope of
// the deployment that sent it, and a process drops the messages of another
// scope.

// The scope of a deployment: the identity its database keeps (one row,
// made by the first process that starts on it, read by every other) and
// its Redis database number, as 16 hex digits of a hash. Every process on
// one database computes the same, however it names the database's host.
std::string DeploymentScope(std::string_view identity, std::int64_t redis_db);

}  // namespace tavok::shared::utils
