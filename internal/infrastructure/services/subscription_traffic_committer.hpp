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

namespace tavok::application::traffic {
class SubscriptionTrafficGroupWriter;
}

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
// A group that fails is sent again, unchanged and under the same id, a few
// times over about a second: a reply lost to a reset connection is thus
// told apart from a write that never happened (the resend is applied once).
// When every attempt fails the reports are refused and the agents keep their
// counts. A group one of whose attempts may have been applied (it was sent
// and no answer came back) is sent on until Redis answers for it, for up to
// settle_within: refusing it then would have its agent send bytes again that
// may be staged already, as happens when Redis restarts with the group's
// reply unsent. Only a group still unsettled after that can be counted
// twice.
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
    // Pauses before the attempts that follow a failed one.
    std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::milliseconds(50), std::chrono::milliseconds(250),
                                                        std::chrono::milliseconds(700)};
    // How long after its first attempt a group that may have been applied
    // is still sent again, at the last of the pauses above; well inside the
    // 15 s an agent's request may take to be answered.
    std::chrono::milliseconds settle_within{8000};
    // Names this committer's writes in the staging; a random one when empty.
    std::string writer_id;
  };

  struct Item {
    std::uint64_t SubscriptionID = 0;
    std::int64_t Upload = 0;
    std::int64_t Download = 0;
  };

  SubscriptionTrafficCommitter(std::shared_ptr<application::traffic::SubscriptionTrafficGroupWriter> staging,
                               shared::logger::LoggerPtr logger, Options options);
  ~SubscriptionTrafficCommitter();
  SubscriptionTrafficCommitter(const SubscriptionTrafficCommitter&) = delete;
  SubscriptionTrafficCommitter& operator=(const SubscriptionTrafficCommitter&) = delete;

  // Starts the committer's thread; once.
  void Start();

  // Returns once the node's items are staged; throws when they are not
  // (nothing of them counted, see above), or when the committer is not
  // running.
  void Stage(std::uint64_t node_id, const std::vector<Item>& items);

  // Commits what is waiting, then ends the thread. Once.
  void Stop();

 private:
  struct Request {
    std::uint64_t node_id = 0;
    const std::vector<Item>* items = nullptr;
    bool done = false;
    std::exception_ptr failure;
  };

  void Loop();
  // Takes the next group off the queue (lock held).
  std::vector<Request*> TakeGroup();
  void Commit(const std::vector<Request*>& group);

  std::shared_ptr<application::traffic::SubscriptionTrafficGroupWriter> staging_;
  shared::logger::LoggerPtr logger_;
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
