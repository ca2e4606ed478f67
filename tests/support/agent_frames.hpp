#pragma once

// What a test's agent (ThreadedAgent) was told of one subscription or one
// forward rule, frame by frame.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/threaded_agent.hpp"

namespace tavok::testing {

// The change type of each of a node agent's frames from `from` on that
// names the subscription, in order.
inline std::vector<std::string> SubscriberChanges(ThreadedAgent& agent, std::size_t from, const std::string& sid) {
  using nlohmann::json;
  std::vector<std::string> out;
  for (const auto& j : agent.Since(from, [](const json& j) { return j.value("type", "") == "subscription_sync"; })) {
    for (const auto& s : j["data"].value("subscriptions", json::array())) {
      if (s.value("subscription_id", "") == sid) out.push_back(j["data"].value("change_type", ""));
    }
  }
  return out;
}

// What each of a forward agent's frames from `from` on says of the rule, in
// order: "added", "updated" or "removed"; a full sync that holds it reads
// `full_sync` when that is given.
inline std::vector<std::string> RuleChanges(ThreadedAgent& agent, std::size_t from, const std::string& rule,
                                            const std::string& full_sync = "") {
  using nlohmann::json;
  std::vector<std::string> out;
  for (const auto& j : agent.Since(from, [](const json& j) { return j.value("type", "") == "config_sync"; })) {
    const bool whole = !full_sync.empty() && j["data"].value("full_sync", false);
    for (const char* change : {"added", "updated"}) {
      for (const auto& r : j["data"].value(change, json::array())) {
        if (r.value("id", "") == rule) out.push_back(whole ? full_sync : change);
      }
    }
    for (const auto& r : j["data"].value("removed", json::array())) {
      if (r == rule) out.push_back("removed");
    }
  }
  return out;
}

}  // namespace tavok::testing
