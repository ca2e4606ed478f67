#pragma once

#include <string>
#include <string_view>

namespace tavok::shared::config {
struct DatabaseConfig;
struct RedisConfig;
}  // namespace tavok::shared::config

namespace tavok::shared::utils {

// Redis keeps keys apart by database number but not its channels: every
// process on one Redis server hears every message, whichever database it
// uses. Two deployments may share a Redis server (staging beside
// production, or the tests running side by side), and the messages name
// things by internal ids that repeat from one database to the next, so
// each message the server processes send each other carries the scope of
// the deployment that sent it, and a process drops the messages of another
// scope.

// The scope of a deployment: its database (host, port, schema name) and its
// Redis database number, as 16 hex digits of a hash (nothing secret goes
// in: the password is left out). The processes of one deployment must name
// the database alike.
std::string DeploymentScope(const config::DatabaseConfig& db, const config::RedisConfig& redis);

// The JSON object text with a last member "scope"; unchanged when scope is
// empty.
std::string WithScope(std::string json_object, std::string_view scope);

// The "scope" member of the JSON object that starts at the payload's first
// "{" (what precedes it, such as a signature, is skipped); empty when there
// is none (a process of an older version) or the payload cannot be read.
std::string ScopeOf(std::string_view payload);

// Whether a process of `scope` should drop the payload: it names another
// scope. A process without a scope, and a payload without one, keep
// everything as before.
bool OfAnotherScope(std::string_view payload, std::string_view scope);

}  // namespace tavok::shared::utils
