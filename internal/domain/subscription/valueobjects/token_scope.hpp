#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::domain::subscription::valueobjects {

// What an API token of a subscription may do: "full", "read_only", "api",
// "webhook" or "admin", each granting a fixed list of permissions.
class TokenScope {
 public:
  static TokenScope Full() { return TokenScope("full"); }
  static TokenScope ReadOnly() { return TokenScope("read_only"); }
  static TokenScope API() { return TokenScope("api"); }
  static TokenScope Webhook() { return TokenScope("webhook"); }
  static TokenScope Admin() { return TokenScope("admin"); }

  const std::string& String() const { return value_; }
  bool IsValid() const;
  bool Equals(const TokenScope& other) const { return value_ == other.value_; }
  friend bool operator==(const TokenScope&, const TokenScope&) = default;

  // The scope's permissions in order; empty for a value outside the set.
  std::vector<std::string> GetPermissions() const;
  bool CanPerform(std::string_view permission) const;
  bool HasWriteAccess() const { return CanPerform("write"); }
  bool HasDeleteAccess() const { return CanPerform("delete"); }
  bool HasAdminAccess() const { return value_ == "admin"; }

  bool IsFull() const { return value_ == "full"; }
  bool IsReadOnly() const { return value_ == "read_only"; }
  bool IsAPI() const { return value_ == "api"; }
  bool IsWebhook() const { return value_ == "webhook"; }
  bool IsAdmin() const { return value_ == "admin"; }

  // Takes the text as stored, unchecked (a stored token keeps its scope).
  static TokenScope FromStored(std::string value) { return TokenScope(std::move(value)); }

  friend TokenScope NewTokenScope(std::string_view value);

 private:
  explicit TokenScope(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// "" throws errors::Error "token scope cannot be empty"; a value outside the
// set "invalid token scope: <value>".
TokenScope NewTokenScope(std::string_view value);

const std::vector<TokenScope>& ValidTokenScopes();
const std::map<std::string, std::vector<std::string>, std::less<>>& TokenScopePermissions();

// JSON: a string; reading strips one pair of quotes and validates.
TokenScope TokenScopeFromJSON(std::string_view raw);
void to_json(nlohmann::json& j, const TokenScope& scope);
void to_json(nlohmann::ordered_json& j, const TokenScope& scope);

}  // namespace tavok::domain::subscription::valueobjects
