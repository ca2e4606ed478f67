/*
 * Answers which permissions an API token's scope grants. A single static table from scope text to
 * permission list decides both whether a scope is valid and what it may do. Text from callers or
 * JSON passes through NewTokenScope, which refuses anything not in the table, while a scope loaded
 * by FromStored may hold unknown text and then grants nothing.
 */
#include "internal/domain/subscription/valueobjects/token_scope.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/domain/user/valueobjects/json_text.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::subscription::valueobjects {

// Kept apart from the permission table, which alone decides validity: a scope added only here
// would be listed yet refused by NewTokenScope.
const std::vector<TokenScope>& ValidTokenScopes() {
  static const std::vector<TokenScope> scopes = {TokenScope::Full(), TokenScope::ReadOnly(), TokenScope::API(),
                                                 TokenScope::Webhook(), TokenScope::Admin()};
  return scopes;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& TokenScopePermissions() {
  // "full" lacks the three manage_ permissions of "admin", and "api" may write but neither delete
  // nor update.
  static const std::map<std::string, std::vector<std::string>, std::less<>> permissions = {
      {"full", {"read", "write", "delete", "update"}},
      {"read_only", {"read"}},
      {"api", {"read", "write", "api_call"}},
      {"webhook", {"read", "webhook_trigger"}},
      {"admin", {"read", "write", "delete", "update", "manage_users", "manage_permissions", "manage_subscriptions"}},
  };
  return permissions;
}

bool TokenScope::IsValid() const { return TokenScopePermissions().contains(value_); }

std::vector<std::string> TokenScope::GetPermissions() const {
  const auto& all = TokenScopePermissions();
  const auto it = all.find(value_);
  return it == all.end() ? std::vector<std::string>{} : it->second;
}

bool TokenScope::CanPerform(std::string_view permission) const {
  const auto& all = TokenScopePermissions();
  const auto it = all.find(value_);
  return it != all.end() && std::find(it->second.begin(), it->second.end(), permission) != it->second.end();
}

TokenScope NewTokenScope(std::string_view value) {
  // Tested before the table lookup so that missing text gets its own message.
  if (value.empty()) throw ::tavok::shared::errors::Error("token scope cannot be empty");
  TokenScope scope{std::string(value)};
  if (!scope.IsValid())
    throw ::tavok::shared::errors::Error("invalid token scope: " + ::tavok::shared::utils::Echo(value));
  return scope;
}

TokenScope TokenScopeFromJSON(std::string_view raw) {
  return NewTokenScope(::tavok::domain::user::valueobjects::StripJSONQuotes(raw));
}

void to_json(nlohmann::json& j, const TokenScope& scope) { j = scope.String(); }
void to_json(nlohmann::ordered_json& j, const TokenScope& scope) { j = scope.String(); }

}  // namespace tavok::domain::subscription::valueobjects
