/*
 * Compares what malloc reports in use with the resident size from /proc, and calls malloc_trim
 * when the gap has grown enough. The constructor takes the first reading, so growth counts from
 * there. Run waits under mu_ but looks without it; the two readings kept between looks have no
 * lock, so TrimIfGrown must not be called by hand while the thread runs.
 */
#include "internal/interfaces/cli/server/heap_trimmer.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "internal/shared/utils/thread_name.hpp"

namespace tavok::interfaces::cli::server {

HeapTrimmer::HeapTrimmer(Options options, shared::logger::LoggerPtr logger)
    : options_(options), log_(shared::logger::Required(std::move(logger), "HeapTrimmer")) {
  const HeapUse start = Measure();
  slack_after_trim_ = start.Slack();
  last_in_use_ = start.in_use;
}

void HeapTrimmer::Start() {
  std::lock_guard lock(mu_);
  if (stopping_ || thread_.joinable()) return;
  thread_ = shared::utils::NamedThread("heap-trim", [this] { Run(); });
}

HeapTrimmer::~HeapTrimmer() { Stop(); }

void HeapTrimmer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without the lock: Run takes mu_ again after each look and could never finish if it were
  // held here.
  if (thread_.joinable()) thread_.join();
}

void HeapTrimmer::Run() {
  std::unique_lock lock(mu_);
  // False means the period passed without a stop, so the first look comes one full period after
  // Start.
  while (!cv_.wait_for(lock, options_.period, [this] { return stopping_; })) {
    lock.unlock();
    TrimIfGrown();
    lock.lock();
  }
}

bool HeapTrimmer::TrimIfGrown() {
  const HeapUse now = Measure();
  const std::size_t moved = now.in_use > last_in_use_ ? now.in_use - last_in_use_ : last_in_use_ - now.in_use;
  last_in_use_ = now.in_use;
  const std::size_t bound = moved < options_.quiet_change ? options_.quiet_growth : options_.min_growth;
  const std::size_t slack = now.Slack();
  if (slack < slack_after_trim_) slack_after_trim_ = slack;  // reused since: the base moves down with it
  // With the default options, a base of 40 MiB and a slack of 45 MiB, growth is 5 MiB: over the
  // quiet bound of 1 MiB, under the busy one of 16 MiB.
  if (slack - slack_after_trim_ <= bound) return false;
  const std::size_t resident = now.resident;
  ::malloc_trim(0);
  const HeapUse after = Measure();
  slack_after_trim_ = after.Slack();
  last_in_use_ = after.in_use;
  constexpr std::size_t kKiB = 1024;
  log_->Info("freed memory handed back to the system", "resident_kib_before", resident / kKiB, "resident_kib_after",
             after.resident / kKiB, "in_use_kib", after.in_use / kKiB);
  return true;
}

HeapUse HeapTrimmer::Measure() {
  HeapUse use;
  const struct mallinfo2 info = ::mallinfo2();
  use.in_use = info.uordblks + info.hblkhd;
  // statm: size, resident, shared ... in pages.
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0;
    unsigned long resident = 0;
    // If this fails, resident stays 0, Slack is 0 and the look trims nothing.
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2) {
      use.resident = static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(f);
  }
  return use;
}

}  // namespace tavok::interfaces::cli::server
