#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::application::traffic {
class StagingClock;
class SubscriptionTrafficGroupWriter;
struct StagingWrite;
}  // namespace tavok::application::traffic

namespace tavok::infrastructure::services {

// Stages node traffic reports that are answered only once their bytes are
// in the Redis staging, so that an acknowledged report survives a crash of
// the process. Reports are committed in groups: those that arrive while a
// group is being written (and within the window after the first, when one
// is set) are summed per node and subscription and written in one
// server-side step, all or nothing, and then all answered together. The
// reporters wait on request threads, so the default window is none: under
// load the groups form on their own while the previous one is written.
//
// Each report comes with the time by which it is answered. A group carries
// the earliest of its reports' and is written as an acknowledged write
// (cache::SendAcknowledged): with a deadline on Redis's clock, sent again
// unchanged under the same id after a failure (a reply lost to a reset
// connection is thus told apart from a write that never happened), and
// waited for until that time. A report still queued when its write could no
// longer be sent in time is refused unsent. A refused report is not staged
// and never will be, so its agent sends the counts again, but for a group
// Redis may have run without answering for it: its bytes are logged as
// "traffic possibly staged", per node; so are those of a group staged after
// such an attempt when the staging had to write the writer's guard anew (a
// key of another kind in its place), which no longer told the attempts
// apart. Both records go through the
// process's record limit: while Redis does not answer, the first of a
// minute at once (per node for the bytes in doubt), the rest summed (the
// bytes, and the range of the writes' sequences) when the minute ends.
//
// Threads: Stage from any thread (it waits); the group is written on the
// committer's own thread.
class SubscriptionTrafficCommitter {
 public:
  struct Options {
    // How long a group collects reports after the first one arrives.
    std::chrono::microseconds window{0};
    // Pairs per group; a larger burst is written in several groups (one
    // report is never split).
    std::size_t max_pairs = 4096;
    // Pauses before the attempts that follow a failed one (the last one
    // repeats while an attempt may have been applied).
    std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::milliseconds(50), std::chrono::milliseconds(250),
                                                        std::chrono::milliseconds(700)};
    // Names this committer's writes in the staging; a random one when empty.
    std::string writer_id;
  };

  struct Item {
    std::uint64_t SubscriptionID = 0;
    std::int64_t Upload = 0;
    std::int64_t Download = 0;
  };

  SubscriptionTrafficCommitter(std::shared_ptr<application::traffic::SubscriptionTrafficGroupWriter> staging,
                               std::shared_ptr<application::traffic::StagingClock> clock,
                               shared::logger::LoggerPtr logger, std::shared_ptr<shared::logger::RecordLimit> records,
                               Options options);
  ~SubscriptionTrafficCommitter();
  SubscriptionTrafficCommitter(const SubscriptionTrafficCommitter&) = delete;
  SubscriptionTrafficCommitter& operator=(const SubscriptionTrafficCommitter&) = delete;

  // Starts the committer's thread; once.
  void Start();

  // Returns once the node's items are staged, by `answer_by`, with how many
  // of them are: the staging refuses an item alone, for good, when its
  // pair's counters cannot take its bytes (recorded by the staging). Throws
  // shared::db::StoreUnavailable when they are not staged (see above), and
  // errors::Error when the committer is not running.
  std::size_t Stage(std::uint64_t node_id, const std::vector<Item>& items,
                    std::chrono::steady_clock::time_point answer_by);

  // Commits what is waiting, then ends the thread. Once.
  void Stop();

 private:
  struct Request {
    std::uint64_t node_id = 0;
    const std::vector<Item>* items = nullptr;
    std::chrono::steady_clock::time_point answer_by;
    bool taken = false;
    bool done = false;
    std::exception_ptr failure;
    std::size_t refused = 0;  // items the staging refused alone
  };

  void Loop();
  // Takes the next group off the queue (lock held); reports that can no
  // longer be sent in time are refused on the way.
  std::vector<Request*> TakeGroup();
  void Commit(const std::vector<Request*>& group);
  // Logs the group's bytes "traffic possibly staged", per node.
  void PossiblyStaged(const std::vector<application::traffic::StagingWrite>& writes, std::uint64_t sequence);

  std::shared_ptr<application::traffic::SubscriptionTrafficGroupWriter> staging_;
  std::shared_ptr<application::traffic::StagingClock> clock_;
  shared::logger::LoggerPtr logger_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
  Options options_;
  std::string writer_id_;
  std::atomic<std::uint64_t> next_sequence_{0};

  std::mutex mu_;
  std::condition_variable queued_;    // the committer waits for reports
  std::condition_variable answered_;  // reporters wait for their answer
  std::deque<Request*> queue_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace tavok::infrastructure::services
