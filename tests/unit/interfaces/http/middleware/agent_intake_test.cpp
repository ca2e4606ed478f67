// The gate agents report through: open, it lets requests by and counts
// them; closing it refuses new ones and waits for those inside.
#include "internal/interfaces/http/middleware/agent_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::middleware {
namespace {

using namespace std::chrono;

TEST(AgentIntakeTest, ClosingWaitsForRequestsInsideAndRefusesNewOnes) {
  // One request is parked inside the gate on its own thread, and two promises fix the order:
  // "entered" reports that it is past the guard, "release" lets it finish.
  AgentIntake intake;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};

  std::thread inside([&] {
    auto c = testing::NewContext("POST", "/agents/node_x/traffic");
    testing::RunChain(*c, {intake.Guard(), [&](Context& ctx) {
                             entered.set_value();
                             released.wait();
                             ctx.String(200, "ok");
                             finished = true;
                           }});
  });
  // Without this wait the count could be read before the other thread had passed the guard.
  entered.get_future().wait();
  EXPECT_EQ(intake.InFlight(), 1);

  // The deadline passes while the request is inside.
  EXPECT_FALSE(intake.Close(steady_clock::now() + milliseconds(20)));
  // A close that ran out of time still leaves the gate shut, so the late request below gets 503
  // although Close returned false.
  EXPECT_TRUE(intake.Closed());

  auto late = testing::NewContext("POST", "/agents/node_x/traffic");
  bool reached = false;
  testing::RunChain(*late, {intake.Guard(), [&](Context&) { reached = true; }});
  EXPECT_FALSE(reached);
  EXPECT_EQ(late->StatusCode(), 503);
  EXPECT_EQ(late->ResponseBody(), R"({"success":false,"error":{"type":"error","message":"server is shutting down"}})");

  // Closing again waits for the same request. Whether the release comes before or after this call
  // starts waiting, the result is true.
  auto closing = std::async(std::launch::async, [&] { return intake.Close(steady_clock::now() + seconds(10)); });
  release.set_value();
  EXPECT_TRUE(closing.get());
  // The handler sets this flag before it returns to the guard, so a successful Close implies that
  // it is already set.
  EXPECT_TRUE(finished);
  inside.join();
  EXPECT_EQ(intake.InFlight(), 0);
}

}  // namespace
}  // namespace tavok::interfaces::http::middleware
