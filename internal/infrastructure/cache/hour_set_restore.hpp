#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {

// The restore of the hours' sets of bucket keys (layout in
// redis_hourly_traffic_cache.hpp). A set carries its mark once it is known
// to list every bucket of its hour; a raise never gives it one, so a set
// that was lost (evicted, deleted) stays without it, and the first hours of
// a day have none until one is needed. No script may list the keyspace, so
// a script that would build a day from sets without their mark writes
// nothing and answers "HOURSETS <day> ..."; the server then lists the
// day's buckets here and runs the script again.
class HourSetRestore {
 public:
  HourSetRestore(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger);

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
  // processes) each list it; the one of this object waits for the other.
  // A set of another kind is left alone. Throws what Redis answers; the
  // members added so far stay.
  void Restore(const shared::Context& ctx, const std::vector<std::string>& days);

  // Runs `run`; when it answers HOURSETS, restores those days and runs it
  // once more (whatever that answers goes to the caller).
  template <typename Run>
  auto Retrying(const shared::Context& ctx, const Run& run) -> decltype(run()) {
    try {
      return run();
    } catch (const RedisError& e) {
      const auto days = UnmarkedDays(e.what());
      if (!days) throw;
      Restore(ctx, *days);
    }
    return run();
  }

 private:
  void RestoreDay(const shared::Context& ctx, const std::string& day);

  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr logger_;
  std::mutex mu_;
};

}  // namespace tavok::infrastructure::cache
