// The forwarding usage window over several subscriptions: each read from
// the earliest of their period starts, as the quota reads a period, and
// added up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"

namespace tavok::testing {
namespace {

namespace forward_app = application::forward;
using shared::Instant;
using namespace std::chrono_literals;

// Midnight of the given day plus h hours, so At(2025, 3, 7, 15) is 15:00 on 7 March.
Instant At(int y, unsigned m, unsigned d, int h = 0) {
  return Instant(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(h);
}

// Each subscription's traffic as set; what was asked, in order.
class RecordingForwardTraffic : public forward_app::SubscriptionForwardTraffic {
 public:
  // The answer ignores the time range, so a wrong range shows up only in the recorded calls. An id
  // without set bytes reads as 0 but is still recorded.
  std::uint64_t Used(const shared::Context&, std::uint64_t id, Instant from, Instant to) override {
    asked.emplace_back(id, from, to);
    const auto it = bytes.find(id);
    return it == bytes.end() ? 0 : it->second;
  }
  std::map<std::uint64_t, std::uint64_t> bytes;
  std::vector<std::tuple<std::uint64_t, Instant, Instant>> asked;
};

// Checks both the sum and the exact reads behind it. With starts of 10 March 12:00 for 8 and 7
// March 15:00 for 7, both are read from 7 March 15:00, in member order, and 40 + 650 gives 690.
TEST(ForwardTrafficWindow, ReadsEverySubscriptionFromTheEarliestStart) {
  using Asked = std::vector<std::tuple<std::uint64_t, Instant, Instant>>;
  // In the last case kMax - 5 plus 40 would wrap around to 34 in 64 bits; the sum has to stop at
  // kMax instead.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Instant to = At(2025, 4, 7);
  struct Case {
    const char* name;
    std::vector<forward_app::ForwardTrafficWindow::Member> members;
    std::map<std::uint64_t, std::uint64_t> bytes;
    std::uint64_t used;
    Asked asked;
  };
  const std::vector<Case> cases = {
      {"no subscription: nothing read", {}, {}, 0, {}},
      {"one subscription from its own start",
       {{7, At(2025, 3, 7, 15)}},
       {{7, 650}},
       650,
       {{7, At(2025, 3, 7, 15), to}}},
      {"a later start counts from the earliest one",
       {{8, At(2025, 3, 10, 12)}, {7, At(2025, 3, 7, 15)}},
       {{7, 650}, {8, 40}},
       690,
       {{8, At(2025, 3, 7, 15), to}, {7, At(2025, 3, 7, 15), to}}},
      {"the sum holds at the largest value",
       {{7, At(2025, 3, 7)}, {8, At(2025, 3, 7)}},
       {{7, kMax - 5}, {8, 40}},
       kMax,
       {{7, At(2025, 3, 7), to}, {8, At(2025, 3, 7), to}}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps earlier reads out of the comparison, and holding it here
    // lets the test inspect the reads afterwards.
    auto traffic = std::make_shared<RecordingForwardTraffic>();
    traffic->bytes = c.bytes;
    const forward_app::ForwardTrafficWindow window(traffic);
    // Has to run before the next check, since this call is what fills the recorded reads.
    EXPECT_EQ(window.Used(shared::Context::Background(), c.members, to), c.used) << c.name;
    EXPECT_EQ(traffic->asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace tavok::testing
