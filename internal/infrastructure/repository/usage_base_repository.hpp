#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/infrastructure/repository/kept_results.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/single_flight.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// subscription_usage_bases. A subscription's bases are written once, with
// the period start they belong to, in the transaction that stores it, and
// never change; no one asks for a start before it is stored. So what Find
// reads of a start, none included, is kept in memory for good (up to
// 100,000 starts, the oldest kept going first): a period's use, read on
// every quota check, costs the database nothing for it after the first.
// Finds of one start at once share one read (SingleFlight) rather than
// each sending its own (a subscriber's clients fetching their links
// together): one read per start, whoever asks. A failed Find is thrown
// without a record: the period reader, its one caller, writes one through
// the record limit. Thread-safe.
class PeriodUsageBaseRepositoryImpl : public domain::subscription::PeriodUsageBaseRepository {
 public:
  PeriodUsageBaseRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  void Save(const shared::Context& ctx, std::uint64_t subscription_id, shared::Instant start,
            const std::vector<domain::subscription::PeriodUsageBase>& bases) override;
  std::vector<domain::subscription::PeriodUsageBase> Find(const shared::Context& ctx, std::uint64_t subscription_id,
                                                          shared::Instant start) override;
  // Kept as Find's own read would be (the link-token check reads them
  // with the subscription: a subscriber's first fetch sends one statement).
  void FoundWithStart(std::uint64_t subscription_id, shared::Instant start,
                      const std::vector<domain::subscription::PeriodUsageBase>& bases) override;

 private:
  static constexpr std::size_t kKeptStarts = 100'000;

  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  std::mutex mu_;
  KeptResults<std::vector<domain::subscription::PeriodUsageBase>> kept_{kKeptStarts};
  // The reads under way, by start.
  shared::utils::SingleFlight<std::string, std::vector<domain::subscription::PeriodUsageBase>> reads_;
};

}  // namespace tavok::infrastructure::repository
