#pragma once

// The answer records of plans and subscriptions as JSON, in field order.
// Include from handler .cpp files only (it brings in nlohmann/json.hpp).

#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/dto/subscription_dto.hpp"

namespace tavok::interfaces::http::handlers {

template <typename T>
nlohmann::ordered_json ToJSON(const T& value) {
  nlohmann::ordered_json j;
  application::subscription::dto::to_json(j, value);
  return j;
}

template <typename T>
nlohmann::ordered_json ListJSON(const std::vector<T>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : values) out.push_back(ToJSON(v));
  return out;
}

}  // namespace tavok::interfaces::http::handlers
