#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/application/subscription/usecases/usage_aggregator.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::scheduler {

// Next run times in the business zone: today's (or this month's) slot when
// now is not past it, else the next day's (month's).
shared::Instant NextDailyRunTime(shared::Instant now);    // 03:00 every day
shared::Instant NextMonthlyRunTime(shared::Instant now);  // 04:00 on the 1st
shared::Instant NextCleanupRunTime(shared::Instant now);  // 05:00 every day

// Runs the daily roll-up at 03:00, the monthly one on the 1st at 04:00 and
// the clean-up at 05:00 (business zone), each on a thread of its own. Times
// are read from the business clock; the waits themselves are real time.
// A roll-up whose time passed while the process was down is caught up: the
// daily thread first rolls yesterday up when it has no rows, and the
// clean-up run repeats that check (a failed 03:00 run is retried at 05:00).
// Stop waits for a running roll-up to finish, without a time limit.
class UsageAggregationScheduler {
 public:
  UsageAggregationScheduler(std::shared_ptr<application::subscription::UsageAggregator> aggregator, int retention_days,
                            shared::logger::LoggerPtr log);
  ~UsageAggregationScheduler();
  UsageAggregationScheduler(const UsageAggregationScheduler&) = delete;
  UsageAggregationScheduler& operator=(const UsageAggregationScheduler&) = delete;

  void Start();
  void Stop();

 private:
  enum class Loop { Daily, Monthly, Cleanup };
  void Run(Loop loop);
  void Execute(Loop loop);
  void CatchUp();

  std::shared_ptr<application::subscription::UsageAggregator> aggregator_;
  int retention_days_;
  shared::logger::LoggerPtr log_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavok::infrastructure::scheduler
