#include "internal/shared/utils/deployment_scope.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/utils/crypto.hpp"

namespace tavok::shared::utils {

namespace {

constexpr std::size_t kScopeDigits = 16;

}  // namespace

std::string DeploymentScope(std::string_view identity, std::int64_t redis_db) {
  // A JSON array keeps the parts apart whatever they contain.
  const nlohmann::json parts = nlohmann::json::array({std::string(identity), redis_db});
  return SHA256Hex(parts.dump()).substr(0, kScopeDigits);
}

}  // namespace tavok::shared::utils
