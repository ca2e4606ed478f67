// Built with the server program's allocator and its options
// (cmd/tavok/allocator.cpp), not the test programs' glibc.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t Resident() {
  unsigned long size = 0;
  unsigned long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu %lu", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a crowd of connections leaves behind: a thread of its own (as an I/O
// loop) writes many small blocks, then frees all but one in each 32 KiB
// and ends, as an I/O thread goes idle once its connections have closed.
TEST(AllocatorTest, PagesACrowdFreedGoBackOnTheirOwnWhileWhatOutlivedItStays) {
  constexpr std::size_t kBlock = 512;
  constexpr std::size_t kBytes = 96 * kMiB;
  std::vector<char*> kept;
  std::size_t peak = 0;
  std::thread([&] {
    std::vector<char*> all;
    all.reserve(kBytes / kBlock);
    for (std::size_t i = 0; i < kBytes / kBlock; ++i) {
      char* p = new char[kBlock];
      std::memset(p, static_cast<int>(i % 64) + 1, kBlock);
      all.push_back(p);
    }
    peak = Resident();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i % 64 == 0) {
        kept.push_back(all[i]);
      } else {
        delete[] all[i];
      }
    }
  }).join();
  ASSERT_GT(peak, kBytes) << "the crowd's blocks were resident";

  // Nothing here asks the allocator for anything: the pages go back, or not.
  std::size_t now = Resident();
  EXPECT_TRUE(tavok::testing::Eventually(
      [&] {
        now = Resident();
        return now + 64 * kMiB < peak;
      },
      std::chrono::seconds(10)))
      << "resident " << peak / kMiB << " MiB with the crowd, " << now / kMiB << " MiB 10 s after it freed";

  for (char* p : kept) {
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[kBlock - 1], 1);
    delete[] p;
  }
}

}  // namespace
