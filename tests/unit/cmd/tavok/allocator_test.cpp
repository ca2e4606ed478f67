// Built with the server program's allocator and its options
// (cmd/tavok/allocator.cpp), not the test programs' glibc.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <latch>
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

// What a crowd of connections leaves behind on the I/O threads that served
// it: each thread wrote many small blocks and a few buffers of 16 to 32
// KiB, freed the buffers and all but one small block in each 32 KiB, and
// went idle with its connections, alive but asking the allocator for
// nothing more.
TEST(AllocatorTest, PagesIdleThreadsFreedGoBackOnTheirOwnWhileWhatOutlivedTheCrowdStays) {
  constexpr std::size_t kThreads = 16;
  constexpr std::size_t kBlock = 512;
  constexpr std::size_t kBlocksPerThread = 6 * kMiB / kBlock;
  constexpr std::array<std::size_t, 5> kBuffers{16 << 10, 20 << 10, 24 << 10, 28 << 10, 32 << 10};
  constexpr std::size_t kEachBuffer = 20;

  const std::size_t before = Resident();
  std::vector<std::vector<char*>> kept(kThreads);
  std::latch written(kThreads);
  std::latch measured(1);
  std::latch freed(kThreads);
  std::latch done(1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char*> blocks;
      std::vector<char*> buffers;
      for (std::size_t i = 0; i < kBlocksPerThread; ++i) {
        blocks.push_back(new char[kBlock]);
        std::memset(blocks.back(), static_cast<int>(i % 64) + 1, kBlock);
      }
      for (std::size_t size : kBuffers) {
        for (std::size_t i = 0; i < kEachBuffer; ++i) {
          buffers.push_back(new char[size]);
          std::memset(buffers.back(), 7, size);
        }
      }
      written.count_down();
      measured.wait();  // every thread's crowd is resident at once
      for (char* p : buffers) delete[] p;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 64 == 0) {
          kept[t].push_back(blocks[i]);
        } else {
          delete[] blocks[i];
        }
      }
      std::vector<char*>().swap(blocks);
      std::vector<char*>().swap(buffers);
      freed.count_down();
      done.wait();
    });
  }
  written.wait();
  const std::size_t peak = Resident();
  measured.count_down();
  freed.wait();

  // Nothing here asks the allocator for anything, and the threads that
  // freed stay idle: the pages go back on the allocator's own threads, or
  // not at all. What stays is the kept blocks' pages (one in eight of the
  // small blocks' pages, at most twice that where two threads share an
  // arena) and room to spare.
  const std::size_t kept_pages = kThreads * 6 * kMiB / 8;
  const std::size_t bound = before + kept_pages + 24 * kMiB;
  std::size_t now = Resident();
  const bool back = tavok::testing::Eventually(
      [&] {
        now = Resident();
        return now < bound;
      },
      std::chrono::seconds(10));
  done.count_down();
  for (auto& thread : threads) thread.join();
  EXPECT_GT(peak, before + 96 * kMiB) << "the crowd's blocks were resident";
  EXPECT_TRUE(back) << "resident " << before / kMiB << " MiB before the crowd, " << peak / kMiB << " MiB with it, "
                    << now / kMiB << " MiB 10 s after it freed (bound " << bound / kMiB << " MiB)";

  for (const auto& blocks : kept) {
    for (char* p : blocks) {
      EXPECT_EQ(p[0], 1);
      EXPECT_EQ(p[kBlock - 1], 1);
      delete[] p;
    }
  }
}

}  // namespace
