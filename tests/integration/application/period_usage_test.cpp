// Period use as the quota checks read it (each day of the bucket window one
// read of the subscription's hour sums, the staged node traffic one read of
// its staged sum, the daily rows before yesterday kept between roll-ups)
// against the reads it replaced, over random histories on the real Redis
// and MariaDB: every bucket of the subscription listed, its staged pairs
// read one by one, its daily rows summed afresh. The histories run in
// business zones whose hours are not UTC hours, and across daylight-saving
// changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/domain/subscription/usage.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_stores.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
namespace app = application::subscription;
namespace traffic = application::traffic;
namespace cache = infrastructure::cache;
namespace repo = infrastructure::repository;
namespace biztime = shared::biztime;
using Summary = traffic::TrafficSummary;

// The business zone of one history, for as long as it runs.
class BusinessZone {
 public:
  explicit BusinessZone(const char* name) {
    biztime::testing::Reset();
    biztime::Init(name);
  }
  ~BusinessZone() { biztime::testing::Reset(); }
  BusinessZone(const BusinessZone&) = delete;
  BusinessZone& operator=(const BusinessZone&) = delete;
};

// One bucket as it stands in Redis.
struct Bucket {
  std::string hour;
  std::string type;
  std::int64_t up = 0, down = 0;
};

std::string Text(shared::Instant t) { return shared::utils::FormatRFC3339(t); }

void Add(Summary& sum, const Summary& more) {
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  sum.Upload = add(sum.Upload, more.Upload);
  sum.Download = add(sum.Download, more.Download);
  sum.Total = add(sum.Total, more.Total);
}

class PeriodUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    auto log = logs_.Logger();
    stores_ = std::make_unique<TrafficStores>("period_usage", log);
    redis_ = stores_->redis;
    stats_ = stores_->stats;
    hourly_ = stores_->hourly;
    staging_ = stores_->staging;
    aggregator_ = stores_->aggregator;
    // Pairs it stages expire a second after their write, as a day after it
    // without a move would.
    brief_ = std::make_shared<cache::RedisSubscriptionTrafficCache>(redis_, log, stores_->ledger,
                                                                    UnlimitedAgentRecords(log), 256, seconds(1));
    reader_ = std::make_shared<app::PeriodUsageReader>(
        stats_, hourly_, std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(stores_->store->DB(), log), log,
        std::make_shared<shared::logger::RecordLimit>(log));
  }

  cache::Reply Do(const cache::Command& command) { return redis_->Do(ctx_, command); }

  // Every bucket of the subscription, found by its key alone.
  std::vector<Bucket> BucketsOf(std::uint64_t sub) {
    std::vector<Bucket> out;
    for (const auto& key : Do({"KEYS", "sub_hourly:??????????:" + std::to_string(sub) + ":*"}).AsArray()) {
      const auto k = cache::ParseHourlyTrafficKey(key.AsString());
      const cache::Hash h = cache::ToHash(Do({"HGETALL", key.AsString()}));
      out.push_back({k.HourID, k.ResourceType, cache::CounterField(h, "upload"), cache::CounterField(h, "download")});
    }
    return out;
  }

  // The period's use as it was read before the sums: the buckets of the
  // window's hours, the staged pairs one by one, the daily rows summed.
  Summary Expected(std::uint64_t sub, const std::optional<std::string>& type, shared::Instant start,
                   shared::Instant end, bool staged, const std::vector<Bucket>& buckets) {
    Summary out;
    const shared::Instant now = biztime::NowUTC();
    const shared::Instant split = app::UsageSplitPoint(now);
    if (end == shared::Instant{}) end = now;
    const shared::Instant from = std::max(start, split);
    if (from < end && from < now) {
      std::set<std::string> window;
      // The bucket window: no hour before the one that holds now - 48 h.
      const auto first = biztime::TruncateToHourInBiz(std::max(from, now - hours(48)));
      const auto last = biztime::TruncateToHourInBiz(std::min(end, now));
      for (auto h = first; h <= last; h += hours(1)) window.insert(cache::HourID(h));
      for (const auto& b : buckets) {
        if (window.count(b.hour) == 0 || (type && b.type != *type) || (b.up <= 0 && b.down <= 0)) continue;
        const std::uint64_t up = std::max<std::int64_t>(b.up, 0), down = std::max<std::int64_t>(b.down, 0);
        Add(out, {up, down, up + down});
      }
    }
    if (start < split) {
      const auto rows =
          stats_->GetTotalBySubscriptionIDs(ctx_, {sub}, type, domain::subscription::Granularity::Daily(),
                                            biztime::StartOfDayUTC(start), std::min(end, split - nanoseconds(1)));
      Add(out, {rows.Upload, rows.Download, rows.Total});
    }
    if (staged) Add(out, staging_->StagedTraffic(ctx_, sub));
    return out;
  }

  // What a clock that went on for `by` leaves in Redis: buckets and hour
  // sets 49 hours after their hour ended (their last write came within
  // it), day sums 49 hours after their day ended. Staged pairs expire only
  // by Redis's own clock (the brief staging).
  void ExpireByClock(shared::Instant now) {
    const auto hour_start = [](const std::string& id) {
      const auto ymd = std::chrono::year_month_day{std::chrono::year{std::stoi(id.substr(0, 4))},
                                                   std::chrono::month{unsigned(std::stoi(id.substr(4, 2)))},
                                                   std::chrono::day{unsigned(std::stoi(id.substr(6, 2)))}};
      const int hour = id.size() >= 10 ? std::stoi(id.substr(8, 2)) : 0;
      return biztime::FromBizLocal(std::chrono::local_days{ymd} + std::chrono::hours(hour));
    };
    for (const auto& r : Do({"KEYS", "sub_hourly:*"}).AsArray()) {
      const std::string key = r.AsString();
      std::string rest = key.substr(std::string("sub_hourly:").size());
      if (rest.rfind("active:", 0) == 0) rest = rest.substr(7);
      if (hour_start(rest.substr(0, 10)) + hours(50) <= now) Do({"DEL", key});
    }
    for (const auto& r : Do({"KEYS", "sub_daily:*"}).AsArray()) {
      const std::string key = r.AsString();
      const std::string day = key.substr(std::string("sub_daily:").size(), 8);
      if (biztime::EndOfDayUTC(hour_start(day)) + hours(49) <= now) Do({"DEL", key});
    }
  }

  const shared::Context ctx_ = shared::Context::Background();
  LogCapture logs_;
  std::unique_ptr<TrafficStores> stores_;
  std::shared_ptr<cache::RedisClient> redis_;
  std::shared_ptr<repo::SubscriptionUsageStatsRepositoryImpl> stats_;
  std::shared_ptr<cache::RedisHourlyTrafficCache> hourly_;
  std::shared_ptr<cache::RedisSubscriptionTrafficCache> staging_;
  std::shared_ptr<cache::RedisSubscriptionTrafficCache> brief_;
  std::shared_ptr<app::PeriodUsageReader> reader_;
  std::shared_ptr<app::AggregateUsageUseCase> aggregator_;
};

// Each history: three subscriptions on three nodes and two forwarding
// rules, about four days of forward traffic raised at once and node
// traffic staged (by guarded writes, resent writes, groups and unguarded
// writes) and moved, with roll-ups at random moments, business midnights,
// writes of a process whose clock runs hours ahead (into later hours of
// the day), buckets and day sums expiring as the clock passes them, staged
// pairs that expire unmoved (one found by a read, one by a later write of
// the same pair), reads that fail on the server and fall back to the
// parts, and kept sums of every kind deleted (the days' sums and each
// subscription's, the staged sums and their due sets, and the hours' sets
// of bucket keys), to be built again by the next read or raise. After
// every step, every period kind of every subscription and type filter
// reads the same bytes both ways.
TEST_F(PeriodUsageTest, ReadsTheSameUseAsTheBucketsPairsAndRowsOneByOne) {
  struct HistoryCase {
    const char* zone;
    std::chrono::local_days first_day;
  };
  const std::vector<HistoryCase> histories = {
      {"Asia/Kathmandu", local_days{2024y / May / 6}},         // hours at :15 past the UTC hour
      {"America/New_York", local_days{2024y / November / 1}},  // 3 November has 25 hours
      {"America/New_York", local_days{2024y / March / 8}},     // 10 March has 23 hours
  };
  // TAVOK_TEST_SEED runs a history again.
  const char* given = std::getenv("TAVOK_TEST_SEED");
  const std::uint64_t seed = given ? std::stoull(given) : std::random_device{}();
  for (std::size_t hi = 0; hi < histories.size(); ++hi) {
    const HistoryCase& history = histories[hi];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + history.zone);
    std::mt19937_64 rng(seed + hi);
    BusinessZone zone(history.zone);
    const shared::Instant t0 = biztime::FromBizLocal(history.first_day + minutes(10));
    ManualClock clock(t0);
    const std::uint64_t base = 100 * (hi + 1);
    const std::vector<std::uint64_t> subs = {base + 1, base + 2, base + 3};
    const std::vector<std::uint64_t> nodes = {1, 2, 3, 9};
    const std::string writer = "w" + std::to_string(hi);
    std::uint64_t sequence = 0;
    struct Write {
      std::uint64_t node = 0, sub = 0;
      std::int64_t up = 0, down = 0;
      traffic::StagingWriteID id;
    };
    std::optional<Write> last_write;
    std::size_t lost = 0;  // kept sums deleted so far
    const auto bytes = [&] {
      switch (rng() % 6) {
        case 0:
          return std::int64_t{0};
        case 1:
          return -std::int64_t(rng() % 100);  // adds nothing
        case 2:
          return std::int64_t(rng() % 1'000'000'000'000);
        default:
          return std::int64_t(rng() % 100'000);
      }
    };

    for (int step = 0; step < 110; ++step) {
      std::string op;
      const std::uint64_t sub = subs[rng() % subs.size()];
      const std::uint64_t node = nodes[rng() % nodes.size()];
      const unsigned roll = rng() % 100;
      if (step == 40) {
        // Two pairs left unmoved past their expiry: the first is found by
        // the next read, the second by a write of the same pair before it.
        op = "staged pairs expire";
        brief_->IncrementSubscriptionTraffic(ctx_, 9, subs[0], 7000, 70, {"brief", 1});
        brief_->IncrementSubscriptionTraffic(ctx_, 9, subs[1], 8000, 80, {"brief", 1});
        // The subscriptions' other pairs go on being written (and keep
        // their index, which the brief writes shortened).
        staging_->IncrementSubscriptionTraffic(ctx_, 1, subs[0], 1, 1, {writer, ++sequence});
        staging_->IncrementSubscriptionTraffic(ctx_, 1, subs[1], 1, 1, {writer, ++sequence});
        ASSERT_TRUE(Eventually(
            [&] {
              return Do({"EXISTS", cache::StagingKey(9, subs[0]), cache::StagingKey(9, subs[1])}).AsInteger() == 0;
            },
            seconds(5)));
        staging_->IncrementSubscriptionTraffic(ctx_, 9, subs[1], 5, 0, {writer, ++sequence});
      } else if (roll < 28) {
        op = "forward traffic";
        stores_->buckets->Raise(ctx_, sub, "forward_rule", 11 + rng() % 2, bytes(), bytes());
      } else if (roll < 56) {
        Write w{node, sub, bytes(), bytes(), {writer, ++sequence}};
        switch (rng() % 4) {
          case 0:
            op = "unguarded staging";
            w.id = {};
            staging_->IncrementSubscriptionTraffic(ctx_, w.node, w.sub, w.up, w.down, w.id);
            break;
          case 1:
            op = "group staging";
            staging_->IncrementSubscriptionTrafficGroup(
                ctx_, {{w.node, w.sub, w.up, w.down, {}}, {nodes[rng() % nodes.size()], subs[rng() % 3], 300, 3, {}}},
                {"g" + std::to_string(hi), sequence});
            break;
          default:
            op = "staging";
            staging_->IncrementSubscriptionTraffic(ctx_, w.node, w.sub, w.up, w.down, w.id);
            last_write = w;
        }
      } else if (roll < 60 && last_write) {
        op = "staging resent";  // a lost reply: applied once
        staging_->IncrementSubscriptionTraffic(ctx_, last_write->node, last_write->sub, last_write->up,
                                               last_write->down, last_write->id);
      } else if (roll < 70) {
        op = "flush";
        staging_->FlushToDatabase(ctx_);
      } else if (roll < 84) {
        op = "clock on";
        clock.Advance(minutes(1 + rng() % 170));
        ExpireByClock(clock.Now());
      } else if (roll < 90) {
        // A kept sum goes, as an eviction or an operator would take it,
        // each kind in turn; half the time a raise comes before any read,
        // and builds first what it finds gone.
        static const std::vector<std::string> kKinds = {"total", "subs",  "resources", "version",
                                                        "use:*", "sub:*", "staged",    "due"};
        const std::string kind = kKinds[lost++ % kKinds.size()];
        std::vector<std::string> keys;
        if (kind == "staged" || kind == "due") {
          const std::string key = kind == "staged" ? cache::StagedSumKey(sub) : cache::StagedDueKey(sub);
          if (Do({"EXISTS", key}).AsInteger() == 1) keys.push_back(key);
        } else {
          for (const auto& k : Do({"KEYS", "sub_daily:*:" + kind}).AsArray()) keys.push_back(k.AsString());
        }
        op = "no " + kind + " to lose";
        if (!keys.empty()) {
          const std::string key = keys[rng() % keys.size()];
          Do({"DEL", key});
          op = "lost " + key;
        }
        // Every other time an hour's set of bucket keys goes too: a later
        // build of its day must not take the hour for one without traffic.
        if (lost % 2 == 0) {
          const auto sets = Do({"KEYS", std::string(cache::kHourlyActiveSetPrefix) + "*"}).AsArray();
          if (!sets.empty()) {
            const std::string key = sets[rng() % sets.size()].AsString();
            Do({"DEL", key});
            op += ", lost " + key;
          }
        }
        if (rng() % 2 == 0) {
          op += ", then raised";
          stores_->buckets->Raise(ctx_, sub, "forward_rule", 11, 500, 5);
          staging_->IncrementSubscriptionTraffic(ctx_, node, sub, 70, 7, {writer, ++sequence});
          staging_->FlushToDatabase(ctx_);
        }
      } else if (roll < 93) {
        op = "roll-up";
        RollUpYesterday(*aggregator_, ctx_);
      } else if (roll < 95) {
        // A tool rewrites an older day's row: kept sums of it are stale.
        op = "older row rewritten";
        const auto day = biztime::StartOfDayUTC(clock.Now() - days(2 + rng() % 3));
        auto row = domain::subscription::NewSubscriptionUsageStats(
            rng() % 2 ? "node" : "forward_rule", 1 + rng() % 3, sub, domain::subscription::Granularity::Daily(), day);
        row->Accumulate(rng() % 1'000'000, rng() % 1'000'000);
        stats_->Upsert(ctx_, *row);
      } else if (roll < 97) {
        // Another process whose clock is hours ahead writes into a later
        // hour: a read up to now leaves it out.
        op = "clock ahead";
        const auto now = clock.Now();
        clock.Advance(hours(1 + rng() % 3));
        if (rng() % 2 == 0) {
          stores_->buckets->Raise(ctx_, sub, "forward_rule", 12, 900, 9);
        } else {
          staging_->FlushToDatabase(ctx_);
        }
        clock.Set(now);
      } else {
        // A staged sum of another kind: the one-step read replaces it (it
        // builds the sum anew) rather than failing.
        op = "staged sum of another kind";
        Do({"SET", cache::StagedSumKey(sub), "not a hash"});
        const auto now = clock.Now();
        const auto fallbacks = [&] {
          return logs_.WithMessage("failed to read subscription traffic in one step, reading its parts").size();
        };
        const std::size_t before = fallbacks();
        const auto want = Expected(sub, std::nullopt, now - hours(30), now + days(1), true, BucketsOf(sub));
        const auto got = reader_->Read(ctx_, sub, std::nullopt, now - hours(30), now + days(1), true);
        EXPECT_EQ(fallbacks(), before);
        EXPECT_EQ(std::tuple(got.Upload, got.Download, got.Total), std::tuple(want.Upload, want.Download, want.Total))
            << "step " << step << ": the read over a replaced sum of subscription " << sub;
        Do({"DEL", cache::StagedSumKey(sub)});
      }

      const shared::Instant now = clock.Now();
      const shared::Instant today = biztime::StartOfDayUTC(now);
      struct Period {
        const char* name;
        shared::Instant start, end;
      };
      const std::vector<Period> periods = {
          {"begun ten days before", t0 - days(10), t0 + days(20)},
          {"begun on the first day", t0 + hours(5), t0 + days(30)},
          {"ended on the second day", t0 + hours(2), t0 + hours(40)},
          {"inside yesterday", biztime::StartOfDayUTC(today - nanoseconds(1)) + hours(7) + minutes(23), now + days(30)},
          {"on an hour boundary", biztime::TruncateToHourInBiz(now - hours(rng() % 30)), now + days(30)},
          {"inside today", today + minutes(20), now + days(30)},
      };
      for (const std::uint64_t s : subs) {
        const auto buckets = BucketsOf(s);
        for (const auto& type : std::vector<std::optional<std::string>>{"node", "forward_rule", std::nullopt}) {
          for (const auto& p : periods) {
            const bool staged = type != std::optional<std::string>("forward_rule") && now < p.end;
            const Summary want = Expected(s, type, p.start, p.end, staged, buckets);
            const Summary got = reader_->Read(ctx_, s, type, p.start, p.end, staged);
            ASSERT_EQ(std::tuple(got.Upload, got.Download, got.Total),
                      std::tuple(want.Upload, want.Download, want.Total))
                << "step " << step << " after " << op << ": subscription " << s << ", type " << type.value_or("(all)")
                << ", period " << p.name << " from " << Text(p.start) << ", now " << Text(now);
          }
        }
      }
    }
  }
}

// A store that cannot be reached costs each read its part, with a warning:
// every check reads while it is away, so each part's warning comes once a
// minute, the reads that follow counted in one record when it ends (the
// stores of the daily rows and of the bases write none of their own). The
// reads go on counting what they can, as the quota and the statistics do,
// and a read that must be whole (the links' usage header) is told that it
// is not.
TEST_F(PeriodUsageTest, AReadThatCannotReachAStoreIsRecordedOnceAMinuteAndToldShort) {
  auto gone = ScratchRedisConfig();
  gone.Port = FreePort();
  const auto log = logs_.Logger();
  // The daily rows behind a relay that refuses every connection.
  const auto direct = stores_->store->Config();
  TcpProxy relay(direct.Host, static_cast<std::uint16_t>(direct.Port));
  auto relayed = direct;
  relayed.Host = "127.0.0.1";
  relayed.Port = relay.Port();
  const auto refused_db = shared::db::Database::Open(relayed, {}, QuietLogger());
  const auto refused = std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(refused_db, log);
  const auto bases = std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(stores_->store->DB(), log);
  const auto refused_bases = std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(refused_db, log);
  for (std::uint64_t sub = 1; sub <= 5; ++sub) stores_->buckets->Raise(ctx_, sub, "node", 1, 5000, 10000);

  struct Case {
    const char* name;
    std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> stats;
    std::shared_ptr<traffic::HourlyTrafficCache> hourly;
    std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> bases;
    shared::Instant start;
    const char* warning;
    std::uint64_t counted;  // what Read still counts of each
  };
  const auto now = biztime::NowUTC();
  const std::vector<Case> cases = {
      {"Redis cannot be reached", stats_, ProcessTraffic(cache::RedisClient::New(gone), log).hourly, bases,
       now - hours(2), "failed to get recent traffic from Redis", 0},
      {"the daily rows cannot be read", refused, hourly_, bases, now - days(3),
       "failed to get historical traffic from stats", 15000},
      // The use is then counted whole, the start's hour before it included.
      {"the start's base cannot be read", stats_, hourly_, refused_bases, now - hours(2),
       "failed to get period usage base", 15000},
  };
  relay.Refuse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = std::make_shared<shared::logger::RecordLimit>(log);
    const app::PeriodUsageReader reader(c.stats, c.hourly, c.bases, log, records);
    for (std::uint64_t sub = 1; sub <= 5; ++sub) {
      EXPECT_EQ(reader.Read(ctx_, sub, "node", c.start, shared::Instant{}).Total, c.counted) << sub;
      EXPECT_EQ(reader.ReadWhole(ctx_, sub, "node", c.start, shared::Instant{}), std::nullopt) << sub;
    }
    const auto warned = [&] { return logs_.WithMessage(c.warning); };
    ASSERT_EQ(warned().size(), 1u);
    EXPECT_EQ(warned()[0]["level"], "WARN");
    EXPECT_EQ(warned()[0]["subscription_id"], 1);
    records->FlushAll();
    ASSERT_EQ(warned().size(), 2u);
    EXPECT_EQ(warned()[1]["repeated"], 9) << "each of the ten reads after the first";
    EXPECT_EQ(warned()[1]["subscription_id"], 5) << "the last one read";
  }
  EXPECT_TRUE(logs_.WithMessage("failed to get total usage by subscription IDs").empty())
      << "the daily rows' own record beside the reader's";

  // With both stores answering, the read is whole and the same.
  relay.Forward();
  const app::PeriodUsageReader reader(refused, hourly_, bases, log, std::make_shared<shared::logger::RecordLimit>(log));
  const auto whole = reader.ReadWhole(ctx_, 1, "node", now - days(3), shared::Instant{});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Total, reader.Read(ctx_, 1, "node", now - days(3), shared::Instant{}).Total);
  EXPECT_EQ(whole->Total, 15000u);
}

}  // namespace
}  // namespace tavok::testing
