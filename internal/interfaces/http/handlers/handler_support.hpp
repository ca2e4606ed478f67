#pragma once

// What the handlers share: page sizes, the signed-in caller, answer records
// as JSON.

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::handlers {

// List pages: the size when none is asked for, and the most one page holds.
inline constexpr int kDefaultPageSize = 20;
inline constexpr int kMaxPageSize = 100;

// The signed-in caller's id: 401 "User not authenticated" without one, 500
// "Internal error" (logged) when the value is not an id.
inline std::uint64_t SignedInUserID(const Context& c, shared::logger::Interface& log) {
  const std::any* value = c.Get(middleware::kUserIDKey);
  if (value == nullptr) throw shared::errors::NewUnauthorizedError("User not authenticated");
  if (const auto* id = std::any_cast<std::uint64_t>(value)) return *id;
  log.Error("invalid user_id type");
  throw shared::errors::NewInternalError("Internal error");
}

// The operator for the log: the signed-in user's id, "unknown" without one.
inline std::string OperatorID(const Context& c) {
  if (auto id = middleware::GetUserID(c)) return std::to_string(*id);
  return "unknown";
}

// A record with a to_json beside its type, as the JSON of an answer (the
// including file brings the full JSON header).
template <typename T, typename Json = nlohmann::ordered_json>
Json ToJSON(const T& value) {
  Json j;
  to_json(j, value);
  return j;
}

// A list of such records as a JSON array.
template <typename T, typename Json = nlohmann::ordered_json>
Json ListJSON(const std::vector<T>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(ToJSON<T, Json>(v));
  return out;
}

}  // namespace tavok::interfaces::http::handlers
