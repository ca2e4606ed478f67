#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ws_client.hpp"

namespace tavok::testing {

// A forward agent's websocket, past the full sync it receives on
// connecting; that sync's data goes to *full when given.
inline std::unique_ptr<WsClient> ConnectForwardAgent(std::uint16_t port, const std::string& token,
                                                     nlohmann::json* full = nullptr) {
  auto ws = std::make_unique<WsClient>(port, "/ws/forward-agent?token=" + token);
  const auto first = ws->Read();
  EXPECT_TRUE(first && nlohmann::json::parse(first->text)["data"]["full_sync"] == true);
  if (full != nullptr && first) *full = nlohmann::json::parse(first->text)["data"];
  return ws;
}

// The next rule change pushed to a connected agent: {rule id, change}, or
// two empty texts when none comes.
inline std::pair<std::string, std::string> NextRulePush(WsClient& ws) {
  const auto m = ws.Read();
  if (!m) return {};
  const nlohmann::json data = nlohmann::json::parse(m->text)["data"];
  for (const char* change : {"added", "updated"}) {
    if (data.contains(change)) return {data[change][0]["id"], change};
  }
  if (data.contains("removed")) return {data["removed"][0], "removed"};
  return {};
}

}  // namespace tavok::testing
