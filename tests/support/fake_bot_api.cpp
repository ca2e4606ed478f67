/*
 * Runs a loopback HTTP server that answers like the Telegram Bot API and records each call it
 * gets. One handler serves every route: it records the call, stalls it if asked, checks the token,
 * applies a set failure, and only then answers normally. Tests steer it and read the record from
 * their own threads through a shared state under one mutex. Accept a token before the bot calls,
 * or it gets 401.
 */
#include "tests/support/fake_bot_api.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/interfaces/http/context.hpp"
#include "internal/interfaces/http/engine.hpp"

namespace tavok::testing {

// The mutex guards every field. The one condition variable serves three waits (a stalled call, a
// getUpdates poll and WaitForCalls), so changes are announced with notify_all and each waiter
// checks its own predicate.
struct FakeBotAPI::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::set<std::string> tokens;
  std::map<std::string, std::pair<int, std::string>> failures;
  std::deque<nlohmann::json> updates;
  std::chrono::milliseconds poll_wait{200};
  std::vector<BotCall> calls;
  std::string stall_next;
  bool stalled = false;
};

FakeBotAPI::FakeBotAPI() : state_(std::make_shared<State>()), engine_(std::make_shared<interfaces::http::Engine>()) {
  using interfaces::http::Context;
  // The handler holds the state by shared pointer and not through this object, so the state lives
  // as long as the handler does.
  auto st = state_;
  const auto serve = [st](Context& c) {
    BotCall call;
    // "/<bot>/<method>", or "/<caller>/<bot>/<method>".
    const bool named = !c.Param("third").empty();
    call.caller = named ? c.Param("first") : std::string();
    const std::string bot = named ? c.Param("second") : c.Param("first");
    // "bot4242:abc" gives the token "4242:abc"; a segment without the prefix gives an empty token.
    call.token = bot.rfind("bot", 0) == 0 ? bot.substr(3) : std::string();
    call.method = named ? c.Param("third") : c.Param("second");
    call.http_method = c.Method();
    call.content_type = c.GetHeader("Content-Type");
    call.raw_body = c.Body();
    // Parsing does not throw here: a body that is not JSON leaves a discarded value, and raw_body
    // still has the bytes.
    if (!c.Body().empty()) call.body = nlohmann::json::parse(c.Body(), nullptr, false);

    std::unique_lock lock(st->mu);
    // Recorded before the token and failure checks, so refused calls show up in Calls() too.
    st->calls.push_back(call);
    st->changed.notify_all();
    if (!st->stall_next.empty() && st->stall_next == call.method) {
      // Cleared at once so that only this call stalls. The wait gives up the mutex, so other calls
      // go on meanwhile, and it ends after a minute if nobody releases it.
      st->stall_next.clear();
      st->stalled = true;
      st->changed.wait_for(lock, std::chrono::minutes(1), [&] { return !st->stalled; });
    }
    if (st->tokens.count(call.token) == 0) {
      lock.unlock();
      c.JSON(401, nlohmann::json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
      return;
    }
    if (auto f = st->failures.find(call.method); f != st->failures.end()) {
      // Copied while locked, since ClearFailures or Reset could remove the entry once the mutex is
      // free.
      const auto answer = f->second;
      lock.unlock();
      c.Data(answer.first, "application/json", answer.second);
      return;
    }
    nlohmann::json result = true;
    if (call.method == "getMe") {
      result = {{"id", 424242}, {"is_bot", true}, {"first_name", "Tavok"}, {"username", "tavok_test_bot"}};
    } else if (call.method == "getUpdates") {
      // Long polling: an empty queue holds the request for up to poll_wait and then answers [].
      // Each poll takes one queued batch whole; the request's offset is not looked at.
      st->changed.wait_for(lock, st->poll_wait, [&] { return !st->updates.empty(); });
      result = nlohmann::json::array();
      if (!st->updates.empty()) {
        result = st->updates.front();
        st->updates.pop_front();
      }
    }
    lock.unlock();
    c.JSON(200, nlohmann::json{{"ok", true}, {"result", result}});
  };
  engine_->POST("/:first/:second", serve);
  engine_->GET("/:first/:second", serve);
  engine_->POST("/:first/:second/:third", serve);
  engine_->GET("/:first/:second/:third", serve);
  auto options = TestServerOptions();
  // A stalled call or a waiting poll blocks its thread, so more than one is needed to serve others
  // meanwhile.
  options.worker_threads = 4;
  server_ = std::make_unique<TestServer>(engine_, options);
}

// Wakes a stalled handler before the members are destroyed, so that shutdown need not sit out its
// one-minute wait.
FakeBotAPI::~FakeBotAPI() { ReleaseStalled(); }

std::string FakeBotAPI::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

void FakeBotAPI::AcceptToken(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.insert(token);
}

void FakeBotAPI::FailMethod(const std::string& method, int status, const std::string& body) {
  std::lock_guard lock(state_->mu);
  state_->failures[method] = {status, body};
}

void FakeBotAPI::ClearFailures() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
}

void FakeBotAPI::QueueUpdates(const nlohmann::json& updates) {
  std::lock_guard lock(state_->mu);
  state_->updates.push_back(updates);
  state_->changed.notify_all();
}

void FakeBotAPI::StallNext(const std::string& method) {
  std::lock_guard lock(state_->mu);
  state_->stall_next = method;
}

void FakeBotAPI::ReleaseStalled() {
  // Frees only a call already stalled; a StallNext that has not met its call yet stays armed.
  std::lock_guard lock(state_->mu);
  state_->stalled = false;
  state_->changed.notify_all();
}

void FakeBotAPI::SetPollWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(state_->mu);
  state_->poll_wait = wait;
}

std::vector<BotCall> FakeBotAPI::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<BotCall> FakeBotAPI::CallsTo(std::string_view method) const {
  std::vector<BotCall> out;
  for (auto& c : Calls()) {
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

std::vector<BotCall> FakeBotAPI::WaitForCalls(std::string_view method, std::size_t n) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
    std::size_t count = 0;
    for (const auto& c : state_->calls) count += c.method == method ? 1 : 0;
    return count >= n;
  });
  // CallsTo locks the same non-recursive mutex, so it must be free first. After a timeout the
  // result simply holds fewer than n calls.
  lock.unlock();
  return CallsTo(method);
}

void FakeBotAPI::Reset() {
  // Accepted tokens, the poll wait and a pending stall survive a reset.
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
  state_->updates.clear();
  state_->failures.clear();
}

}  // namespace tavok::testing
