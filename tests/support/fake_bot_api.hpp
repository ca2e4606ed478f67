#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_server.hpp"

namespace tavok::interfaces::http {
class Engine;
}

namespace tavok::testing {

// One Bot API call as the fake received it.
struct BotCall {
  std::string caller;  // "p1" from "/p1/bot<token>/<method>": which client called
  std::string token;   // from "/bot<token>/<method>"
  std::string method;  // "sendMessage", "getMe", ...
  std::string http_method;
  std::string content_type;
  std::string raw_body;
  nlohmann::json body;  // the parsed body, null when there was none
};

// A Telegram Bot API stand-in on 127.0.0.1, served by the project's own
// HTTP engine. It answers "/bot<token>/<method>" like the Bot API does:
// {"ok": true, "result": ...} for a known token, and 401 {"ok": false,
// "error_code": 401, "description": "Unauthorized"} for any other. getMe
// names the bot "tavok_test_bot"; getUpdates hands out the batches queued
// with QueueUpdates (an empty list after up to `poll_wait` when none is
// queued). Every call is recorded. Clients given BaseURL() + "/<name>"
// (several server processes) are told apart by BotCall::caller.
class FakeBotAPI {
 public:
  FakeBotAPI();
  ~FakeBotAPI();
  FakeBotAPI(const FakeBotAPI&) = delete;
  FakeBotAPI& operator=(const FakeBotAPI&) = delete;

  // "http://127.0.0.1:<port>": the API base URL to configure.
  std::string BaseURL() const;

  void AcceptToken(const std::string& token);
  // Every call of the method answers this (status, body) from now on.
  void FailMethod(const std::string& method, int status, const std::string& body);
  void ClearFailures();
  void QueueUpdates(const nlohmann::json& updates);
  // The next call of the method is recorded and then held unanswered until
  // ReleaseStalled (or a minute passed): a client stuck in that call.
  void StallNext(const std::string& method);
  void ReleaseStalled();
  void SetPollWait(std::chrono::milliseconds wait);

  std::vector<BotCall> Calls() const;
  std::vector<BotCall> CallsTo(std::string_view method) const;
  // Waits until at least n calls of the method were recorded (or 10 s
  // passed) and returns them.
  std::vector<BotCall> WaitForCalls(std::string_view method, std::size_t n) const;
  void Reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<interfaces::http::Engine> engine_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace tavok::testing
