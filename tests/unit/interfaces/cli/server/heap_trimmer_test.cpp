#include "internal/interfaces/cli/server/heap_trimmer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/logs.hpp"

namespace tavok::interfaces::cli::server {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// What a crowd of connections leaves on a thread's arena: many small blocks,
// written to, then freed but for one in each 32 KiB, so that no stretch at
// the arena's top is free and the allocator keeps every freed page.
class Crowd {
 public:
  explicit Crowd(std::size_t bytes) {
    // A thread of its own: its blocks come from an arena of its own, as an
    // I/O loop's do.
    std::thread([this, bytes] {
      constexpr std::size_t kBlock = 512;
      std::vector<char*> all;
      all.reserve(bytes / kBlock);
      for (std::size_t i = 0; i < bytes / kBlock; ++i) {
        char* p = new char[kBlock];
        std::memset(p, 1, kBlock);
        all.push_back(p);
      }
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (i % 64 == 0) {
          kept_.push_back(all[i]);
        } else {
          delete[] all[i];
        }
      }
    }).join();
  }
  ~Crowd() {
    for (char* p : kept_) delete[] p;
  }

 private:
  std::vector<char*> kept_;
};

constexpr std::chrono::hours kNever{1};  // the trimmers' own threads never look here

TEST(HeapTrimmerTest, FreedMemoryGoesBackOnceItPiledUpPastTheBound) {
  HeapTrimmer lenient(HeapTrimmer::Options{kNever, std::size_t{1} << 40, std::size_t{1} << 40},
                      tavok::testing::QuietLogger());
  HeapTrimmer trimmer(HeapTrimmer::Options{kNever, 16 * kMiB}, tavok::testing::QuietLogger());
  EXPECT_FALSE(trimmer.TrimIfGrown()) << "nothing was freed yet";

  Crowd crowd(96 * kMiB);
  const HeapUse before = HeapTrimmer::Measure();
  EXPECT_GT(before.Slack(), 64 * kMiB) << "the freed blocks stay resident until trimmed";
  EXPECT_FALSE(lenient.TrimIfGrown()) << "a bound the slack stays under trims nothing";

  EXPECT_TRUE(trimmer.TrimIfGrown());
  const HeapUse after = HeapTrimmer::Measure();
  EXPECT_LT(after.resident + 64 * kMiB, before.resident)
      << "resident " << before.resident / kMiB << " MiB before the trim, " << after.resident / kMiB << " after";
  EXPECT_FALSE(trimmer.TrimIfGrown()) << "nothing piled up since the last trim";
}

// While what is in use moves, only the busy bound trims; once it has
// stopped moving, the quiet bound hands back a smaller pile.
TEST(HeapTrimmerTest, OnceTheProcessIsQuietASmallerPileGoesBack) {
  HeapTrimmer trimmer(HeapTrimmer::Options{kNever, std::size_t{1} << 40, 8 * kMiB, 256 * std::size_t{1024}},
                      tavok::testing::QuietLogger());
  Crowd crowd(96 * kMiB);  // keeps 1.5 MiB in use: a move past the quiet change
  const HeapUse before = HeapTrimmer::Measure();
  EXPECT_FALSE(trimmer.TrimIfGrown()) << "busy: the busy bound applies";
  EXPECT_TRUE(trimmer.TrimIfGrown()) << "quiet: the freed blocks are past the quiet bound";
  const HeapUse after = HeapTrimmer::Measure();
  EXPECT_LT(after.resident + 64 * kMiB, before.resident)
      << "resident " << before.resident / kMiB << " MiB before the trim, " << after.resident / kMiB << " after";
  EXPECT_FALSE(trimmer.TrimIfGrown()) << "nothing piled up since the last trim";
}

}  // namespace
}  // namespace tavok::interfaces::cli::server
