#include "internal/shared/utils/deployment_scope.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/config/config.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::shared::utils {

namespace {

constexpr std::size_t kScopeDigits = 16;

}  // namespace

std::string DeploymentScope(const config::DatabaseConfig& db, const config::RedisConfig& redis) {
  // A JSON array keeps the parts apart whatever they contain.
  const nlohmann::json parts = nlohmann::json::array({db.Host, db.Port, db.Database, redis.DB});
  return SHA256Hex(parts.dump()).substr(0, kScopeDigits);
}

std::string WithScope(std::string json_object, std::string_view scope) {
  if (scope.empty()) return json_object;
  const auto close = json_object.rfind('}');
  if (close == std::string::npos || close == 0) return json_object;
  // An empty object takes the member alone; any other, after a comma.
  const auto last = json_object.find_last_not_of(" \t\r\n", close - 1);
  std::string member = last != std::string::npos && json_object[last] == '{' ? "" : ",";
  member += "\"scope\":" + nlohmann::json(std::string(scope)).dump();
  json_object.insert(close, member);
  return json_object;
}

std::string ScopeOf(std::string_view payload) {
  const auto open = payload.find('{');
  if (open == std::string_view::npos) return "";
  const nlohmann::json j = ParseUntrustedJSON(payload.substr(open));
  if (j.is_discarded() || !j.is_object()) return "";
  const auto it = j.find("scope");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool OfAnotherScope(std::string_view payload, std::string_view scope) {
  if (scope.empty()) return false;
  const std::string theirs = ScopeOf(payload);
  return !theirs.empty() && theirs != scope;
}

}  // namespace tavok::shared::utils
