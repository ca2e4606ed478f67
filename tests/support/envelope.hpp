#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavok::testing {

// A refusal's body as the client reads it, untyped:
// {"success":false,"error":{"type":"error","message":...}}.
inline std::string Refusal(std::string_view message) {
  return nlohmann::ordered_json{{"success", false},
                                {"error", nlohmann::ordered_json{{"type", "error"}, {"message", message}}}}
      .dump();
}

// The same with the error's kind ("not_found", ...) and optional details.
inline std::string Refusal(std::string_view type, std::string_view message, std::string_view details = {}) {
  nlohmann::ordered_json error{{"type", type}, {"message", message}};
  if (!details.empty()) error["details"] = details;
  return nlohmann::ordered_json{{"success", false}, {"error", error}}.dump();
}

}  // namespace tavok::testing
