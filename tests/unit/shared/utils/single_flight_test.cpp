#include "internal/shared/utils/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/context/context.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gate.hpp"

namespace tavok::shared::utils {
namespace {

using namespace std::chrono_literals;
using ::tavok::testing::Eventually;
using ::tavok::testing::Gate;

// What a caller got: the value, or the text of what it caught as a
// std::runtime_error (the type the call threw).
std::string CallOutcome(const std::function<int()>& ask) {
  try {
    return std::to_string(ask());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// A first caller whose call is held until the test lets it end (with 7, or
// by throwing "store down"), and four more callers that come while it is
// held. Every later call answers 8 at once, or, where the case holds them,
// once the test has seen the other callers join it.
TEST(SingleFlightTest, CallersOfOneKeyShareOneCallAndOnlyAnEndedRequestsFailureIsCalledAgain) {
  struct Case {
    const char* name;
    // The first caller's request, and whether it ends (cancelled) while its
    // call is held.
    std::function<Context()> first_request;
    bool first_cancelled;
    bool first_fails;
    bool other_keys;  // the four ask for keys of their own
    int calls;
    std::string first_gets;
    std::string others_get;
  };
  const auto live = [] { return Context::Background(); };
  const auto past_deadline = [] { return Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1s); };
  const Case cases[] = {
      {"callers of one key share one call", live, false, false, false, 1, "7", "7"},
      {"a failure reaches every caller of the call, as thrown", live, false, true, false, 1, "store down",
       "store down"},
      {"a first caller whose request was cancelled fails alone: the others call again, once among them", live, true,
       true, false, 2, "store down", "8"},
      {"a first caller past its deadline fails alone", past_deadline, false, true, false, 2, "store down", "8"},
      {"a succeeding call of an ended request is still shared", live, true, false, false, 1, "7", "7"},
      {"distinct keys: none waits for another's call", live, false, false, true, 5, "7", "8"},
  };
  constexpr int kKey = 1;
  constexpr int kOthers = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleFlight<int, int> flight;
    Gate first_gate, later_gate;
    std::atomic<int> calls{0};
    std::atomic<bool> first_inside{false};
    const bool hold_later = c.calls == 2;
    const auto call = [&] {
      if (++calls == 1) {
        first_inside = true;
        first_gate.Wait();
        if (c.first_fails) throw std::runtime_error("store down");
        return 7;
      }
      if (hold_later) later_gate.Wait();
      return 8;
    };

    auto [request, cancel] = c.first_request().WithCancel();
    std::string first_got;
    std::thread first(
        [&, request = request] { first_got = CallOutcome([&] { return flight.Do(request, kKey, call); }); });
    ASSERT_TRUE(Eventually([&] { return first_inside.load(); }));

    std::vector<std::string> others_got(kOthers);
    std::vector<std::thread> others;
    for (int i = 0; i < kOthers; ++i) {
      const int key = c.other_keys ? kKey + 1 + i : kKey;
      others.emplace_back([&, i, key] {
        others_got[static_cast<std::size_t>(i)] =
            CallOutcome([&] { return flight.Do(Context::Background(), key, call); });
      });
    }
    if (c.other_keys) {
      // Answered while the first call is still held.
      for (auto& t : others) t.join();
      EXPECT_EQ(flight.InFlight(), 1u);
    } else {
      ASSERT_TRUE(Eventually([&] { return flight.Waiters(kKey) == kOthers; }));
    }
    if (c.first_cancelled) cancel();
    first_gate.Open();
    if (hold_later) {
      // The others' own call, which all but its maker join.
      ASSERT_TRUE(Eventually([&] { return calls == 2 && flight.Waiters(kKey) == kOthers - 1; }));
      later_gate.Open();
    }
    first.join();
    for (auto& t : others) {
      if (t.joinable()) t.join();
    }

    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(first_got, c.first_gets);
    for (const auto& got : others_got) EXPECT_EQ(got, c.others_get);
    EXPECT_EQ(flight.InFlight(), 0u) << "nothing is kept once a call ends";
  }
}

// A call that ends lets the next caller call again: a result is never
// served from the helper after its call.
TEST(SingleFlightTest, ACallerAfterACallEndedCallsAgain) {
  SingleFlight<std::string, int> flight;
  int calls = 0;
  const auto ctx = Context::Background();
  EXPECT_EQ(flight.Do(ctx, "a", [&] { return ++calls; }), 1);
  EXPECT_EQ(flight.Do(ctx, "a", [&] { return ++calls; }), 2);
  EXPECT_THROW(flight.Do(ctx, "a", [&]() -> int { throw std::logic_error("refused"); }), std::logic_error);
  EXPECT_EQ(flight.Do(ctx, "a", [&] { return ++calls; }), 3) << "a failure is not kept either";
}

}  // namespace
}  // namespace tavok::shared::utils
