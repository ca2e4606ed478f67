#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::cli::server {

// What the allocator holds against what the process has resident.
struct HeapUse {
  std::size_t resident = 0;  // the process's resident bytes
  std::size_t in_use = 0;    // bytes the program holds, mapped blocks included
  // Resident bytes beyond what is in use: chiefly freed memory the
  // allocator keeps (and the code, stacks and libraries besides).
  std::size_t Slack() const { return resident > in_use ? resident - in_use : 0; }
};

// Hands the memory the allocator keeps freed back to the system, off every
// I/O loop. glibc keeps what a thread freed in that thread's arena for
// reuse, and gives back only a free stretch at an arena's top: once
// thousands of agents (or administrators' streams over a large fleet) have
// come and gone, every arena their threads used keeps its high-water mark,
// scattered among what stays in use, and the next crowd lands on other
// pages, so the process ratchets up from one crowd to the next.
//
// Every period one thread of its own asks the allocator what is in use and
// the system what is resident; when the slack between them has grown by
// more than `min_growth` since the last trim, it trims (malloc_trim: the
// free pages of every arena go back). Once the process is quiet (what is
// in use moved by less than `quiet_change` since the last look: the crowd
// has gone), `quiet_growth` is enough: what the last crowd's stragglers
// freed after a trim, and what the arenas' tops kept below their own trim
// threshold, would otherwise stay under the busy bound for good. A steady
// load costs one look a period and a trim only when freed memory piles up
// or the load stops; a trimmed page a thread needs again costs it a page
// fault. Each trim is logged at info with what was resident before and
// after.
class HeapTrimmer {
 public:
  struct Options {
    std::chrono::milliseconds period{10000};
    std::size_t min_growth = std::size_t{16} << 20;
    std::size_t quiet_growth = std::size_t{1} << 20;
    std::size_t quiet_change = std::size_t{1} << 20;
  };

  // The logger is required (std::invalid_argument).
  HeapTrimmer(Options options, shared::logger::LoggerPtr logger);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // One look (what the thread does each period): trims when the slack grew
  // by more than the bound since the last trim (the quiet bound when what
  // is in use barely moved since the last look); true when it trimmed.
  bool TrimIfGrown();

  // Starts the thread that looks every period; once.
  void Start();
  // Ends the thread; once, before the process's last steps.
  void Stop();

  static HeapUse Measure();

 private:
  void Run();

  const Options options_;
  const shared::logger::LoggerPtr log_;
  // The thread's (or the caller's) own.
  std::size_t slack_after_trim_ = 0;
  std::size_t last_in_use_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavok::interfaces::cli::server
