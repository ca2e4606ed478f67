// The usage statistics and raw usage stores against the real MariaDB.

#include "internal/infrastructure/repository/usage_repositories.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/shared/db/database.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

namespace sub = domain::subscription;
using infrastructure::repository::SubscriptionUsageRepositoryImpl;
using infrastructure::repository::SubscriptionUsageStatsRepositoryImpl;
using namespace std::chrono_literals;
using Owners = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (subscription, owner)

// Business days start at 16:00 UTC (the default zone, UTC+08:00).
shared::Instant BizDay(int month, int day) { return std::chrono::sys_days{std::chrono::year{2024} / month / day} - 8h; }

// Gives each test an empty database and a statistics store on it. Put goes through the store,
// while Exec and Count use plain SQL to prepare or inspect what the store would not do or show.
class UsageStatsRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("usage");
    stats_ = std::make_unique<SubscriptionUsageStatsRepositoryImpl>(store_->DB(), QuietLogger());
  }

  // Builds a row, adds the traffic to it in memory and upserts it. The store replaces the counters
  // of a row with the same key, so calling Put twice for one key keeps only the second amounts.
  // The returned row carries the id of the row that was kept.
  std::unique_ptr<sub::SubscriptionUsageStats> Put(std::optional<std::uint64_t> subscription, std::string type,
                                                   std::uint64_t resource, shared::Instant period, std::uint64_t up,
                                                   std::uint64_t down, sub::Granularity g = sub::Granularity::Daily()) {
    auto row = sub::NewSubscriptionUsageStats(type, resource, subscription, g, period);
    row->Accumulate(up, down);
    stats_->Upsert(ctx_, *row);
    return row;
  }

  // Changes the database behind the store's back. Tests use it for rows the entities would refuse
  // and for changes the store must not hear about.
  void Exec(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << sql;
  }

  long long Count(const std::string& table) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    long long n = 0;
    *conn << "SELECT COUNT(*) FROM " + table, soci::into(n);
    return n;
  }

  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<SubscriptionUsageStatsRepositoryImpl> stats_;
};

TEST_F(UsageStatsRepositoryTest, UpsertReplacesCountersAndKeepsIdentity) {
  ManualClock clock(BizDay(12, 12));
  auto first = Put(1, "node", 5, BizDay(12, 11), 100, 50);
  ASSERT_NE(first->ID(), 0u);
  clock.Advance(1h);
  auto second = Put(1, "node", 5, BizDay(12, 11), 120, 60);
  // Both rows were built separately, so the second can only have this id because Upsert reported
  // the existing row's.
  EXPECT_EQ(second->ID(), first->ID()) << "the kept row's id is reported";
  EXPECT_EQ(Count("subscription_usage_stats"), 1);

  auto rows = stats_->GetBySubscriptionID(ctx_, 1, sub::Granularity::Daily(), {}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->Upload(), 120u);
  EXPECT_EQ(rows[0]->Download(), 60u);
  EXPECT_EQ(rows[0]->Total(), 180u);
  // The second object had its own SID and creation time. Those of the first row stay, and only the
  // counters and the update time are replaced.
  EXPECT_EQ(rows[0]->SID(), first->SID());
  EXPECT_EQ(rows[0]->CreatedAt(), first->CreatedAt());
  EXPECT_EQ(rows[0]->UpdatedAt(), second->UpdatedAt());
  EXPECT_EQ(rows[0]->Period(), BizDay(12, 11)) << "a row reads back at the start of its business day";

  // Rows without a subscription never collide.
  Put(std::nullopt, "node", 5, BizDay(12, 11), 1, 1);
  Put(std::nullopt, "node", 5, BizDay(12, 11), 1, 1);
  // One row for subscription 1, plus two without a subscription although their other key fields
  // are equal.
  EXPECT_EQ(Count("subscription_usage_stats"), 3);
}

// Checks how the three reads treat their limits. The total and the per-subscription list include a
// day that starts exactly at the upper limit, while the paged daily read leaves it out. A day
// counts by its start, so a lower limit inside a day skips that day.
TEST_F(UsageStatsRepositoryTest, BoundsSelectTheDaysTheyEnclose) {
  // Each of the four days holds exactly one byte, so a total is also the number of days it covers.
  // That lets one expected number serve for both the total and the list size.
  for (int d = 10; d <= 13; ++d) Put(1, "node", 5, BizDay(12, d), 1, 0);
  struct Case {
    const char* name;
    // A default Instant leaves that side of the range open. For days 11 to 13 the inclusive reads
    // find three days and the exclusive one two.
    shared::Instant from, to;
    std::uint64_t inclusive;  // GetBySubscriptionID / GetTotalBySubscriptionIDs
    std::size_t exclusive;    // GetDailyStatsByPeriod
  };
  const Case cases[] = {
      {"open both sides", {}, {}, 4, 4},
      {"whole days", BizDay(12, 11), BizDay(12, 13), 3, 2},
      {"from inside a day skips it", BizDay(12, 11) + 1s, BizDay(12, 13) - 1ns, 1, 1},
      {"to inside a day takes it", BizDay(12, 11), BizDay(12, 12) + 5h, 2, 2},
      {"open lower side", {}, BizDay(12, 11), 2, 1},
      {"open upper side", BizDay(12, 12), {}, 2, 2},
      {"nothing in range", BizDay(12, 14), BizDay(12, 20), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stats_->GetTotalBySubscriptionIDs(ctx_, {1}, std::nullopt, sub::Granularity::Daily(), c.from, c.to).Total,
              c.inclusive);
    EXPECT_EQ(stats_->GetBySubscriptionID(ctx_, 1, sub::Granularity::Daily(), c.from, c.to).size(), c.inclusive);
    // Starts after id 0 with a page size of 100, so all matching rows fit on one page and its size
    // is the full count.
    EXPECT_EQ(stats_->GetDailyStatsByPeriod(ctx_, c.from, c.to, 0, 100).size(), c.exclusive);
  }
}

// Sums rows that differ in subscription, type and granularity, and checks that the filters pick
// the right ones and that no digit is lost on the way.
TEST_F(UsageStatsRepositoryTest, TotalsFilterAndStayExact) {
  const std::uint64_t big = (1ULL << 60) + 1;  // beyond what a double holds exactly
  Put(1, "node", 5, BizDay(12, 11), big, 2);
  Put(1, "forward_rule", 6, BizDay(12, 11), 3, 4);
  Put(2, "node", 5, BizDay(12, 11), 10, 10);
  Put(3, "node", 5, BizDay(12, 11), 1000, 1000);
  // The same subscription and node, but a monthly row: it must stay out of the daily sums and be
  // the only one in the monthly sum, 7 + 7 = 14.
  Put(1, "node", 5, BizDay(12, 1) - 7 * 24h, 7, 7, sub::Granularity::Monthly());

  const auto all = stats_->GetTotalBySubscriptionIDs(ctx_, {1, 2}, std::nullopt, sub::Granularity::Daily(), {}, {});
  // Subscription 1 has two rows and subscription 2 one, while subscription 3 is not asked for. A
  // double has 53 bits of precision, so a sum passing through one would lose the final digits
  // here.
  EXPECT_EQ(all.Upload, big + 3 + 10);
  EXPECT_EQ(all.Download, 16u);
  EXPECT_EQ(all.Total, big + 3 + 10 + 16);
  EXPECT_EQ(stats_->GetTotalBySubscriptionIDs(ctx_, {1}, std::string("forward_rule"), sub::Granularity::Daily(), {}, {})
                .Total,
            7u);
  EXPECT_EQ(stats_->GetTotalBySubscriptionIDs(ctx_, {1}, std::string(), sub::Granularity::Daily(), {}, {}).Total, 0u)
      << "a present empty type matches nothing";
  EXPECT_EQ(stats_->GetTotalBySubscriptionIDs(ctx_, {1}, std::nullopt, sub::Granularity::Monthly(), {}, {}).Total, 14u);
  // An empty list of subscriptions means none, not all. The result is zero and still carries the
  // limits it was asked for.
  const auto none = stats_->GetTotalBySubscriptionIDs(ctx_, {}, std::nullopt, sub::Granularity::Daily(), BizDay(12, 1),
                                                      BizDay(12, 2));
  EXPECT_EQ(none.Total, 0u);
  EXPECT_EQ(none.From, BizDay(12, 1));
  EXPECT_EQ(none.To, BizDay(12, 2));
}

// Walks five daily rows in pages of two, using the last id seen as the start of the next page. The
// pages hold 2, 2 and 1 rows.
TEST_F(UsageStatsRepositoryTest, KeysetPagesWalkEveryRowOnce) {
  for (std::uint64_t s = 1; s <= 5; ++s) Put(s, "node", 5, BizDay(12, 11), s, 0);
  // A monthly row from November, which fits neither the granularity nor the range. It would show
  // up as a 9 in the list.
  Put(9, "node", 5, BizDay(12, 1) - 7 * 24h, 1, 0, sub::Granularity::Monthly());
  std::vector<std::uint64_t> seen;
  std::uint64_t last = 0;
  int pages = 0;
  for (;;) {
    auto page = stats_->GetDailyStatsByPeriod(ctx_, BizDay(12, 1), BizDay(12, 31), last, 2);
    ++pages;
    for (const auto& row : page) seen.push_back(*row->SubscriptionID());
    // A page that is not full is the last one. With an even number of rows the walk would end on
    // an empty page instead.
    if (page.size() < 2) break;
    // The next page starts after this id, so rows are neither repeated nor skipped at a page
    // border.
    last = page.back()->ID();
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pages, 3);
}

// One bad row makes the whole read fail instead of being dropped, so a caller cannot mistake a
// partial result for a complete one.
TEST_F(UsageStatsRepositoryTest, AnUnreadableRowFailsTheRead) {
  Put(1, "node", 5, BizDay(12, 11), 1, 0);
  Exec(
      "INSERT INTO subscription_usage_stats (sid, subscription_id, resource_type, resource_id, granularity, period)"
      " VALUES ('usagestat_bad', 1, 'node', 0, 'daily', '2024-12-12')");
  // The bad row has resource id 0, which the entity refuses. It is the second row in a fresh
  // table, hence model ID 2 in the message.
  EXPECT_EQ(ErrorText([&] { stats_->GetBySubscriptionID(ctx_, 1, sub::Granularity::Daily(), {}, {}); }),
            "failed to map subscription usage stats: failed to map model ID 2: failed to reconstruct subscription "
            "usage stats entity: resource ID is required");
  EXPECT_NE(ErrorText([&] { stats_->GetDailyStatsByPeriod(ctx_, {}, {}, 0, 10); }), "<no error>");
}

TEST_F(UsageStatsRepositoryTest, CleanupDeletesOnlyOldRawRecords) {
  SubscriptionUsageRepositoryImpl usage(store_->DB(), QuietLogger());
  // With nothing to delete the cleanup must simply return. An exception here would fail the test.
  usage.DeleteOldRecords(ctx_, BizDay(12, 1));  // empty table
  Exec(
      "INSERT INTO subscription_usages (sid, resource_type, resource_id, period) VALUES"
      " ('a', 'node', 1, '2024-08-01 00:00:00'), ('b', 'node', 1, '2024-11-30 00:00:00'),"
      " ('c', 'node', 1, '2024-12-05 00:00:00')");
  Put(1, "node", 5, BizDay(1, 1), 1, 0);
  // The limit is 2024-11-30 16:00 UTC, the start of business day December 1. Record 'b' lies
  // sixteen hours before it and goes together with 'a', while 'c' stays.
  usage.DeleteOldRecords(ctx_, BizDay(12, 1));
  EXPECT_EQ(Count("subscription_usages"), 1);
  // This row is from January, far older than the limit, so it would be gone if the cleanup touched
  // statistics as well.
  EXPECT_EQ(Count("subscription_usage_stats"), 1) << "statistics rows stay";
}

// The day totals the platform, resource, user and trend reads sum: after
// every kind of write they equal a fresh sum of the rows, and a write that
// fails leaves rows and totals as they were.
TEST_F(UsageStatsRepositoryTest, DayTotalsFollowTheirRowsThroughEveryWrite) {
  // Users 40 and 41 own the subscriptions: s1 and gone belong to 40, s2 to 41. The third one is
  // deleted further down, to separate what counts for the platform from what counts for a user.
  std::uint64_t s1 = 0, s2 = 0, gone = 0;
  {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    s1 = SeedSubscription(*conn, "sub_t1", 1, "active", 40);
    s2 = SeedSubscription(*conn, "sub_t2", 1, "active", 41);
    gone = SeedSubscription(*conn, "sub_t3", 1, "active", 40);
  }
  const auto day = BizDay(12, 11);
  // Passing the same day as both limits selects exactly that day, because this read includes its
  // upper limit.
  auto totals = [&](const std::optional<std::string>& type) {
    return stats_->GetPlatformTotalUsageByResourceType(ctx_, type, day, day).Total;
  };
  auto users = [&](const std::optional<std::string>& type) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& u : stats_->GetUsageGroupedByUser(ctx_, type, day, day)) out.emplace_back(u.UserID, u.Total);
    return out;
  };

  Put(s1, "node", 5, day, 100, 50);
  Put(s1, "node", 5, day, 10, 5);  // replaced, not added
  Put(s2, "forward_rule", 6, day, 1, 1);
  Put(gone, "node", 5, day, 1000, 0);
  Put(std::nullopt, "node", 5, day, 7, 0);  // no subscription: the platform's and the node's only
  Put(99, "node", 8, day, 300, 0);          // an unknown subscription: likewise
  Put(s1, "node", 5, BizDay(12, 1), 9, 9, sub::Granularity::Monthly());  // not a day's
  // The subscription is only marked as deleted. Its usage rows stay in place, so the platform and
  // the node keep its 1000.
  Exec("UPDATE subscriptions SET deleted_at = NOW() WHERE id = " + std::to_string(gone));

  // The sum is 1324. The first write for s1 (150) was replaced by 15, and the 18 of the monthly
  // row are not part of a day.
  EXPECT_EQ(totals(std::nullopt), 15u + 2 + 1000 + 7 + 300);
  EXPECT_EQ(totals(std::string("forward_rule")), 2u);
  EXPECT_EQ(totals(std::string()), 0u) << "a present empty type matches nothing";
  EXPECT_EQ(users(std::nullopt), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{40, 15}, {41, 2}}))
      << "the deleted subscription counts for no one";
  EXPECT_EQ(users(std::string("forward_rule")), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{41, 2}}));
  // Node 5 collects traffic from s1, from the deleted subscription and from the row without one:
  // 15 + 1000 + 7 = 1022. Node 8 has 300 and comes second, since the largest total is first.
  const auto nodes = stats_->GetUsageGroupedByResourceID(ctx_, "node", day, day);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ResourceID, 5u);
  EXPECT_EQ(nodes[0].Total, 15u + 1000 + 7);
  EXPECT_EQ(nodes[1].Total, 300u);
  // Open limits cover all days, yet only one entry may come back, because the November monthly row
  // is not a daily one.
  const auto trend = stats_->GetDailyUsageTrend(ctx_, std::nullopt, {}, {});
  ASSERT_EQ(trend.size(), 1u);
  EXPECT_EQ(trend[0].Period, day);
  EXPECT_EQ(trend[0].Total, totals(std::nullopt));

  // A batch that fails on its last row (a type longer than the column)
  // writes nothing: neither its rows nor its totals.
  std::vector<sub::UsageStatsPtr> batch;
  for (const auto& [subscription, type] :
       std::vector<std::pair<std::uint64_t, std::string>>{{s1, "node"}, {s2, "node"}, {s2, std::string(60, 'x')}}) {
    batch.push_back(sub::NewSubscriptionUsageStats(type, 5, subscription, sub::Granularity::Daily(), day));
    // Each row brings 1000 in total, so even a single row left over from the failed batch would
    // change the sums clearly.
    batch.back()->Accumulate(500, 500);
  }
  const long long rows = Count("subscription_usage_stats");
  EXPECT_NE(ErrorText([&] { stats_->UpsertAll(ctx_, batch); }), "<no error>");
  EXPECT_EQ(Count("subscription_usage_stats"), rows);
  EXPECT_EQ(totals(std::nullopt), 15u + 2 + 1000 + 7 + 300);

  // Without the overlong type the same batch has to succeed, which shows that the failure left
  // nothing behind to block it.
  batch.pop_back();
  stats_->UpsertAll(ctx_, batch);
  // The sum is 3309. The 15 of s1 became 1000, s2 gained a node row of 1000 beside its forward
  // rule row of 2, and the others are unchanged.
  EXPECT_EQ(totals(std::nullopt), 1000u + 1000 + 2 + 1000 + 7 + 300) << "s1's node row replaced, s2's added";
  // The order has turned: user 41 now has 1000 + 2 and comes before user 40 with 1000.
  EXPECT_EQ(users(std::nullopt), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{41, 1002}, {40, 1000}}));
  // The deleted subscription and the unknown id 99 are left out of the answer instead of coming
  // back with an empty owner.
  EXPECT_EQ(stats_->GetSubscriptionOwners(ctx_, {s1, s2, gone, 99}), (Owners{{s1, 40}, {s2, 41}}));
  // User 40 was asked for too, but has no forward rule traffic on that day and so gets no entry.
  EXPECT_EQ(stats_->GetSubscriptionsWithUsageByUser(ctx_, {40, 41}, std::string("forward_rule"), day, day),
            (std::map<std::uint64_t, std::set<std::uint64_t>>{{41, {s2}}}));
}

// The grouped reads keep their results, and a kept result is used only
// while nothing it was summed from has changed: a write of daily rows or a
// subscription's deletion, through this store or another process's, is
// read at once; a change that bypasses the stores is not (that is what is
// kept).
TEST_F(UsageStatsRepositoryTest, KeptReadsFollowEveryWriteAndDeletion) {
  // Two subscriptions with different owners, so that a change to one can be told apart in both the
  // list by subscription and the list by user.
  std::uint64_t s1 = 0, s2 = 0;
  {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    s1 = SeedSubscription(*conn, "sub_k1", 1, "active", 40);
    s2 = SeedSubscription(*conn, "sub_k2", 1, "active", 41);
  }
  const auto day = BizDay(12, 11);
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Reads through stats_ with the same arguments on each call, so that a kept result can be used
  // again.
  auto subs = [&] {
    Pairs out;
    for (const auto& g : stats_->GetUsageGroupedBySubscription(ctx_, std::nullopt, day, day)) {
      out.emplace_back(g.SubscriptionID, g.Total);
    }
    return out;
  };
  auto users = [&] {
    Pairs out;
    for (const auto& u : stats_->GetUsageGroupedByUser(ctx_, std::nullopt, day, day))
      out.emplace_back(u.UserID, u.Total);
    return out;
  };
  Put(s1, "node", 5, day, 10, 0);
  Put(s2, "node", 5, day, 3, 0);
  // These first reads fill what the store keeps. Without them the later checks would say nothing
  // about kept results.
  EXPECT_EQ(subs(), (Pairs{{s1, 10}, {s2, 3}}));
  EXPECT_EQ(users(), (Pairs{{40, 10}, {41, 3}}));
  EXPECT_EQ(stats_->GetSubscriptionOwners(ctx_, {s1, s2}), (Owners{{s1, 40}, {s2, 41}}));

  // Kept: a change behind the stores' back is not seen.
  Exec("UPDATE subscription_usage_stats SET upload = 99, total = 99 WHERE subscription_id = " + std::to_string(s1));
  // The table now says 99 for s1, but the store heard of no write, so it answers with the 10 it
  // kept.
  EXPECT_EQ(subs(), (Pairs{{s1, 10}, {s2, 3}}));

  // A write through the store, here or in another process, is.
  Put(s2, "node", 6, day, 20, 0);
  // The write was for s2 only, yet s1 changes as well: the whole result is summed again, and the
  // 99 written by plain SQL shows up now. For s2 it is 3 + 20 = 23.
  EXPECT_EQ(subs(), (Pairs{{s1, 99}, {s2, 23}}));
  // A second store object on the same database plays the part of another process. Nothing here
  // tells stats_ about its write directly.
  SubscriptionUsageStatsRepositoryImpl other(store_->DB(), QuietLogger());
  auto row = sub::NewSubscriptionUsageStats("node", 7, s1, sub::Granularity::Daily(), day);
  row->Accumulate(1, 0);
  other.Upsert(ctx_, *row);
  // 99 plus the single byte written through the other store.
  EXPECT_EQ(subs(), (Pairs{{s1, 100}, {s2, 23}}));
  EXPECT_EQ(users(), (Pairs{{40, 100}, {41, 23}}));

  // So is a subscription's deletion: its rows count for no user, and it has
  // no owner.
  infrastructure::repository::SubscriptionRepositoryImpl(store_->DB(), QuietLogger()).Delete(ctx_, s2);
  EXPECT_EQ(users(), (Pairs{{40, 100}}));
  EXPECT_EQ(stats_->GetSubscriptionOwners(ctx_, {s1, s2}), (Owners{{s1, 40}}));
  // The list by subscription does not ask for an owner, so the deleted subscription keeps its 23
  // there while it is gone from the users' list.
  EXPECT_EQ(subs(), (Pairs{{s1, 100}, {s2, 23}})) << "counted, as every row is";
}

// A day's rows replaced as a whole by a read of more hours, and only by
// one: one table of what the day holds before (its rows and the hours they
// were read from) and what a replacement brings.
TEST_F(UsageStatsRepositoryTest, ADayIsReplacedOnlyByAReadOfMoreHours) {
  const auto day = BizDay(12, 11);
  using Rows = std::map<std::string, std::uint64_t>;  // "<subscription>:<type>:<resource>" -> total
  // A short form of a usage row. The entities helper below turns it into a real one with the whole
  // total as upload.
  struct Row {
    std::optional<std::uint64_t> subscription;
    const char* type;
    std::uint64_t resource;
    std::uint64_t total;
  };
  using Outcome = sub::DayReplacement::Outcome;
  // One step of the table: what the day holds before, what ReplaceDay is given, and what rows,
  // hours and outcome must be found afterwards.
  struct Case {
    const char* name;
    // Before: written through ReplaceDay with these hours, or (nothing)
    // through Upsert, as builds before the hours were kept wrote them.
    std::vector<Row> before;
    // No value means the earlier rows are written through Upsert, which records no hours for the
    // day.
    std::optional<sub::DayHours> before_hours;
    std::vector<Row> rows;
    // A set of hours with one bit per hour. What counts is how many bits are set, not how large
    // the number is: 0x0000FF holds 8 hours and 0xFFFF00 holds 16.
    sub::DayHours hours;
    // If set, the write gets the current time as its limit, which already counts as too late.
    bool too_late;
    Outcome want;
    Rows want_rows;
    std::optional<sub::DayHours> want_hours;
  };
  const std::vector<Row> short_day = {{1, "node", 5, 100}, {2, "node", 5, 40}, {std::nullopt, "node", 5, 7}};
  // Compared with short_day, subscription 1 has a new total, subscription 2 is missing,
  // subscription 3 is new and the row without a subscription went from 7 to 9. One replacement
  // thus has to update, delete and insert.
  const std::vector<Row> fuller = {{1, "node", 5, 300}, {3, "forward_rule", 6, 20}, {std::nullopt, "node", 5, 9}};
  const Rows short_rows = {{"0:node:5", 7}, {"1:node:5", 100}, {"2:node:5", 40}};
  const Rows fuller_rows = {{"0:node:5", 9}, {"1:node:5", 300}, {"3:forward_rule:6", 20}};
  // The second case replaces 8 hours with 16. The third offers 12 hours against 12 others, and a
  // tie keeps the rows. The fourth offers 16 against 20, although 0xFFFF00 is the larger number.
  const std::vector<Case> cases = {
      {"no rows yet: written", {}, std::nullopt, short_day, 0x0000FF, false, Outcome::Written, short_rows, 0x0000FF},
      {"read from more hours: replaces the rows, those it lacks deleted, one row without a subscription", short_day,
       0x0000FF, fuller, 0xFFFF00, false, Outcome::Written, fuller_rows, 0xFFFF00},
      {"read from as many other hours: the rows stay", short_day, 0x0F0F0F, fuller, 0xF0F0F0, false, Outcome::HasFuller,
       short_rows, 0x0F0F0F},
      {"read from fewer hours: the rows stay", short_day, 0x0FFFFF, fuller, 0xFFFF00, false, Outcome::HasFuller,
       short_rows, 0x0FFFFF},
      {"rows of a build that kept no hours count as whole", short_day, std::nullopt, fuller, sub::kWholeDayHours, false,
       Outcome::HasFuller, short_rows, sub::kWholeDayHours},
      {"the clock past the write's limit: nothing written", short_day, 0x0000FF, fuller, sub::kWholeDayHours, true,
       Outcome::TooLate, short_rows, 0x0000FF},
  };
  const auto entities = [&](const std::vector<Row>& rows) {
    std::vector<sub::UsageStatsPtr> out;
    for (const Row& r : rows) {
      out.push_back(sub::NewSubscriptionUsageStats(r.type, r.resource, r.subscription, sub::Granularity::Daily(), day));
      out.back()->Accumulate(r.total, 0);
    }
    return out;
  };
  // Reads the day's rows into a map keyed by subscription, type and resource, with 0 for no
  // subscription. A map would hide a second row of the same key, so each key is checked before it
  // is stored.
  const auto day_rows = [&] {
    Rows out;
    for (const auto& row : stats_->GetDailyStatsByPeriod(ctx_, day, day + 24h, 0, 100)) {
      const std::string key = std::to_string(row->SubscriptionID().value_or(0)) + ":" + row->ResourceType() + ":" +
                              std::to_string(row->ResourceID());
      EXPECT_EQ(out.count(key), 0u) << key << " has two rows";
      out[key] = row->Total();
    }
    return out;
  };
  // The clock stands 30 hours after the start of the day, so the usual limit of 49 hours leaves 19
  // hours and is not reached.
  ManualClock clock(day + 30h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows, totals and hours live in three tables, and all of them are cleared. Hours left from
    // the previous case would decide whether this case's write is accepted.
    Exec("DELETE FROM subscription_usage_stats");
    Exec("DELETE FROM usage_daily_totals");
    Exec("DELETE FROM usage_daily_rollups");
    if (c.before_hours) {
      ASSERT_EQ(stats_->ReplaceDay(ctx_, day, *c.before_hours, entities(c.before), day + 49h).Result, Outcome::Written);
    } else {
      for (auto& row : entities(c.before)) stats_->Upsert(ctx_, *row);
    }
    // The rows as they are before the replacement, kept to compare their SIDs afterwards.
    const auto kept_id = stats_->GetDailyStatsByPeriod(ctx_, day, day + 24h, 0, 100);
    const auto replaced =
        stats_->ReplaceDay(ctx_, day, c.hours, entities(c.rows), c.too_late ? clock.Now() : day + 49h);
    EXPECT_EQ(replaced.Result, c.want);
    // The result names the hours the day holds after the call. When the write is refused, these
    // are the earlier ones and not those that were offered.
    EXPECT_EQ(replaced.Hours, c.want_hours.value_or(0));
    EXPECT_EQ(day_rows(), c.want_rows);
    EXPECT_EQ(stats_->GetDayHours(ctx_, day), c.want_hours);
    // The expected total comes from the expected rows: 300 + 20 + 9 = 329 after a replacement, 100
    // + 40 + 7 = 147 when the short day stays.
    std::uint64_t sum = 0;
    for (const auto& [key, total] : c.want_rows) sum += total;
    EXPECT_EQ(stats_->GetPlatformTotalUsageByResourceType(ctx_, std::nullopt, day, day).Total, sum)
        << "the day's totals follow its rows";
    // A replaced row of the same key keeps its identity.
    for (const auto& after : stats_->GetDailyStatsByPeriod(ctx_, day, day + 24h, 0, 100)) {
      for (const auto& before : kept_id) {
        // Rows without a subscription are left out of this check, as they have no full key to be
        // matched by.
        if (before->SubscriptionID() && before->SubscriptionID() == after->SubscriptionID() &&
            before->ResourceType() == after->ResourceType() && before->ResourceID() == after->ResourceID()) {
          EXPECT_EQ(after->SID(), before->SID()) << after->SubscriptionID().value_or(0);
        }
      }
    }
  }
  Exec("DELETE FROM subscription_usage_stats");
  Exec("DELETE FROM usage_daily_rollups");
  // This differs from a day that has rows but no recorded hours, which counts as whole in the
  // table above. Without rows there is no value at all.
  EXPECT_EQ(stats_->GetDayHours(ctx_, day), std::nullopt) << "a day without rows";
}

// Writers of one day at once, each with its own read (another process's
// last try): whatever order the lock gives them, the rows are those of the
// read of the most hours, written once, and no writer fails.
TEST_F(UsageStatsRepositoryTest, OfWritersOfADayAtOnceTheFullestStays) {
  const auto day = BizDay(12, 11);
  ManualClock clock(day + 30h);
  // How the threads overlap differs from run to run, so several rounds give different orders a
  // chance to occur.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Exec("DELETE FROM subscription_usage_stats");
    Exec("DELETE FROM usage_daily_totals");
    Exec("DELETE FROM usage_daily_rollups");
    // Writer w read w + 1 hours and found subscription w + 1's traffic.
    constexpr int kWriters = 6;
    std::vector<std::thread> writers;
    // One slot per writer, sized before the threads start. Each thread writes only to its own
    // slot, so no lock is needed.
    std::vector<std::string> failures(kWriters);
    // One store each, as each process has its own.
    std::vector<std::unique_ptr<SubscriptionUsageStatsRepositoryImpl>> stores;
    for (int w = 0; w < kWriters; ++w) {
      stores.push_back(std::make_unique<SubscriptionUsageStatsRepositoryImpl>(store_->DB(), QuietLogger()));
    }
    for (int w = 0; w < kWriters; ++w) {
      // The writer number is captured by value because the loop goes on changing its own. The rest
      // is captured by reference, which holds because all threads are joined within the round.
      writers.emplace_back([&, w] {
        sub::UsageStatsPtr row = sub::NewSubscriptionUsageStats("node", 5, static_cast<std::uint64_t>(w + 1),
                                                                sub::Granularity::Daily(), day);
        row->Accumulate(static_cast<std::uint64_t>(100 * (w + 1)), 0);
        // Sets the lowest w + 1 bits: writer 0 has the mask 1 and writer 5 has 63. No two writers
        // have the same number of hours, so there is exactly one fullest read.
        const sub::DayHours hours = (sub::DayHours{1} << (w + 1)) - 1;
        // The error is turned into text inside the thread, since an exception leaving a thread
        // function would end the whole program. Finding a fuller day is an ordinary result and not
        // an error.
        failures[static_cast<std::size_t>(w)] =
            ErrorText([&] { stores[static_cast<std::size_t>(w)]->ReplaceDay(ctx_, day, hours, {row}, day + 49h); });
      });
    }
    // The slots and the database are read only after all writers have finished.
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[static_cast<std::size_t>(w)], "<no error>") << "writer " << w;
    const auto rows = stats_->GetDailyStatsByPeriod(ctx_, day, day + 24h, 0, 100);
    // Each writer brought a row for a different subscription, so a row left by an earlier writer
    // would show up as a second one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->SubscriptionID(), std::optional<std::uint64_t>(kWriters));
    // Writer 5 read the most hours, so what remains is its row: subscription 6 with a total of
    // 600, and the hours mask 63.
    EXPECT_EQ(rows[0]->Total(), 100u * kWriters);
    EXPECT_EQ(stats_->GetDayHours(ctx_, day), std::optional<sub::DayHours>((sub::DayHours{1} << kWriters) - 1));
    // The kept totals must also be 600. Had the amounts of replaced writers stayed in, the sum
    // would be higher.
    EXPECT_EQ(stats_->GetPlatformTotalUsageByResourceType(ctx_, std::nullopt, day, day).Total, 100u * kWriters);
  }
}

}  // namespace
}  // namespace tavok::testing
