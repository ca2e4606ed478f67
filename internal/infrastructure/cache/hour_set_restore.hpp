#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::infrastructure::cache {

// The restore of the hours' sets of bucket keys (layout in
// traffic_keys.hpp). A set carries its mark once it is known
// to list every bucket of its hour; a raise never gives it one, so a set
// that was lost (evicted, deleted) stays without it, and the first hours of
// a day have none until one is needed. No script may list the keyspace, so
// a script that would build a day from sets without their mark writes
// nothing and answers "HOURSETS <day> ..."; the server then lists the
// day's buckets here and runs the script again.
class HourSetRestore {
 public:
  // records: limits the records of sets of another kind replaced (without
  // it, each is written).
  HourSetRestore(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger,
                 std::shared_ptr<application::common::AgentRecordLimit> records = nullptr);

  // The days a script's error names as having hour sets without their
  // mark; nothing for any other error.
  static std::optional<std::vector<std::string>> UnmarkedDays(std::string_view error);

  // Gives every hour set of the days (ids YYYYMMDD) its mark. For a day
  // whose sets lack it, a token goes into each of those sets first, then
  // the day's buckets are listed by SCAN, 500 keys a step, and each
  // is added to its hour's set; last, each set that still holds the token
  // trades it for the mark, in one step. Only members are added, so a
  // raise meanwhile loses nothing, and a set lost again meanwhile has no
  // token and stays without the mark. Two restores of a day (two
  // processes) each list it; those of this object take turns, each
  // waiting no longer than its context allows (RedisUnreachable then:
  // nothing was sent for it). A set of another kind lists nothing a build
  // could trust: it is deleted and restored as a set that was lost, with a
  // record naming it (kTrafficKeyReplaced). Throws
  // what Redis answers; the members added so far stay, and the next
  // restore of the day goes on from the step it had reached (a listing
  // keeps its promise however long it pauses), so callers with short
  // deadlines finish a long one between them.
  void Restore(const shared::Context& ctx, const std::vector<std::string>& days);

  // Runs `run`; when it answers HOURSETS, restores those days and runs it
  // once more (whatever that answers goes to the caller). A restore that
  // fails is thrown as the script's answer (RedisError): the script wrote
  // nothing, and the restore does not change that.
  template <typename Run>
  auto Retrying(const shared::Context& ctx, const Run& run) -> decltype(run()) {
    try {
      return run();
    } catch (const RedisError& e) {
      const auto days = UnmarkedDays(e.what());
      if (!days) throw;
      if (auto failure = shared::errors::Capture([&] { Restore(ctx, *days); })) {
        throw RedisError(std::string(e.what()) + ": not restored: " + shared::errors::Message(failure));
      }
    }
    return run();
  }

 private:
  // A day's restore under way: its token, the SCAN's cursor, and the hours
  // being restored with their sets' time to live.
  struct Progress {
    std::string token;
    std::string cursor = "0";
    std::map<std::string, std::string> hours;
    long long missing = 0;
  };

  void RestoreDay(const shared::Context& ctx, const std::string& day);

  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr logger_;
  std::shared_ptr<application::common::AgentRecordLimit> records_;
  std::timed_mutex mu_;
  std::map<std::string, Progress> progress_;  // per day id, under mu_
};

}  // namespace tavok::infrastructure::cache
