// The subscription quota entries against the real Redis.
#include "internal/infrastructure/cache/redis_subscription_quota_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using application::subscription::CachedQuota;
using ::tavok::testing::ErrorText;

// Exercises the quota cache through its own calls and, beside them, through raw HSET, HGET, EXPIRE
// and TTL on the same hash, so both the API and the stored fields are pinned. Each test works on
// one random subscription id, whose key TearDown deletes. Entries are either written by SetQuota
// and read back, or planted field by field to show how GetQuota treats older or malformed content.
// The cache is built with a lifetime of one hour, which the TTL checks rely on.
class RedisQuotaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    client_ = RedisClient::New(testing::TestRedisConfig());
    cache_ = std::make_unique<RedisSubscriptionQuotaCache>(client_, hours(1));
    static std::mt19937_64 rng{std::random_device{}()};
    // The shift leaves 48 bits and the added 1 rules out zero, so the id runs from 1 to 2^48.
    id_ = (rng() >> 16) + 1;
  }
  void TearDown() override {
    if (client_) client_->Do(ctx_, {"DEL", QuotaKey(id_)});
  }

  long long TTL() { return client_->Do(ctx_, {"TTL", QuotaKey(id_)}).AsInteger(); }

  const shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<RedisClient> client_;
  std::unique_ptr<RedisSubscriptionQuotaCache> cache_;
  std::uint64_t id_ = 0;
};

// The period comes back to the nanosecond (a reset's start has a fraction,
// and its base is kept under that exact instant), while "period_start" and
// "period_end" keep the whole seconds that older builds read.
TEST_F(RedisQuotaCacheTest, EntryRoundTripsItsPeriodToTheNanosecond) {
  EXPECT_FALSE(cache_->GetQuota(ctx_, id_).has_value()) << "never cached is a miss";
  CachedQuota q;
  q.Limit = 10LL << 30;
  // The start has a part below the microsecond (.750123456) and the end lies one microsecond past
  // its second, so rounding either of them would show.
  q.PeriodStart = shared::Instant(seconds(1733846400) + nanoseconds(750'123'456));
  q.PeriodEnd = shared::Instant(seconds(1736524800) + microseconds(1));
  q.PlanType = "hybrid";
  cache_->SetQuota(ctx_, id_, q);

  const auto got = cache_->GetQuota(ctx_, id_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Limit, q.Limit);
  EXPECT_EQ(got->PeriodStart, q.PeriodStart);
  EXPECT_EQ(got->PeriodEnd, q.PeriodEnd);
  EXPECT_EQ(got->PlanType, "hybrid");
  EXPECT_FALSE(got->Suspended);
  // SetQuota must apply the hour given to the constructor: 3600 seconds, less some slack for the
  // run.
  EXPECT_GT(TTL(), 3500);
  // Read straight from the hash, because GetQuota would return the finer instant and hide what the
  // plain field holds.
  EXPECT_EQ(client_->Do(ctx_, {"HGET", QuotaKey(id_), "period_start"}).AsString(), "1733846400");
  EXPECT_EQ(client_->Do(ctx_, {"HGET", QuotaKey(id_), "period_end"}).AsString(), "1736524800");
}

// Entries an older build wrote, or rewrote over one of this build, read in
// whole seconds as that build wrote them; a finer instant counts only
// where it lies in the stored second.
TEST_F(RedisQuotaCacheTest, AnEntryOfAnOlderBuildReadsInWholeSeconds) {
  const shared::Instant second(seconds(1733846400));
  struct Case {
    const char* name;
    // Name and value alternate, ready to be appended to the HSET command; empty adds nothing.
    std::vector<std::string> nanos;  // the finer fields present
    shared::Instant start;
  };
  // 1700000000250000000 ns lies in second 1700000000, not in the stored 1733846400, so the plain
  // field wins. 1733846400250000000 ns lies in the stored second and adds its 250 ms. Text that
  // isn't a whole number is passed over without an error.
  const Case cases[] = {
      {"no finer field (written by an older build)", {}, second},
      {"a finer start of an earlier period (an older build rewrote the seconds)",
       {"period_start_ns", "1700000000250000000"},
       second},
      {"a finer start that does not parse", {"period_start_ns", "1733846400.25"}, second},
      {"a finer start in the stored second", {"period_start_ns", "1733846400250000000"}, second + milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HSET leaves other fields in place, so without the delete a finer start from one case would
    // carry over into the next.
    client_->Do(ctx_, {"DEL", QuotaKey(id_)});
    Command hset = {"HSET",       QuotaKey(id_), "limit",     "100",  "period_start", "1733846400",
                    "period_end", "1736524800",  "plan_type", "node", "suspended",    "0"};
    hset.insert(hset.end(), c.nanos.begin(), c.nanos.end());
    client_->Do(ctx_, hset);
    const auto got = cache_->GetQuota(ctx_, id_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->PeriodStart, c.start);
    EXPECT_EQ(got->PeriodEnd, shared::Instant(seconds(1736524800)));
    EXPECT_EQ(got->Limit, 100);
  }
}

TEST_F(RedisQuotaCacheTest, MarkSuspendedTouchesOnlyAnExistingEntry) {
  // Marking a missing entry must not leave a hash with only the flag in it, which a later read
  // could take for a cached quota.
  cache_->MarkSuspended(ctx_, id_);
  EXPECT_FALSE(cache_->GetQuota(ctx_, id_).has_value()) << "marking never creates an entry";
  EXPECT_FALSE(cache_->IsSuspended(ctx_, id_));

  CachedQuota q;
  q.Limit = 5;
  q.PlanType = "node";
  cache_->SetQuota(ctx_, id_, q);
  // Lowered from the hour SetQuota gives, so that a MarkSuspended that renewed the expiry would
  // show about 3600 below instead of at most 100.
  client_->Do(ctx_, {"EXPIRE", QuotaKey(id_), "100"});
  cache_->MarkSuspended(ctx_, id_);
  const auto got = cache_->GetQuota(ctx_, id_);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Suspended);
  EXPECT_EQ(got->Limit, 5);
  EXPECT_TRUE(cache_->IsSuspended(ctx_, id_));
  EXPECT_LE(TTL(), 100) << "the time to live is left alone";

  // q was never marked itself; only the stored entry was. Writing it again therefore replaces the
  // flag along with the rest.
  cache_->SetQuota(ctx_, id_, q);
  EXPECT_FALSE(cache_->GetQuota(ctx_, id_)->Suspended) << "a new entry clears the flag";
  cache_->InvalidateQuota(ctx_, id_);
  EXPECT_FALSE(cache_->GetQuota(ctx_, id_).has_value());
  cache_->InvalidateQuota(ctx_, id_);  // a missing entry is no error
}

TEST_F(RedisQuotaCacheTest, StoredFieldsAreReadStrictly) {
  struct Case {
    std::vector<std::string> fields;
    std::string error;
    bool suspended;
  };
  // Only "1" means suspended: "true" reads as not suspended and raises no error. Numbers are
  // stricter, and a fraction, a letter or an empty string fails with the field's name.
  const Case cases[] = {
      {{"suspended", "true"}, "", false},
      {{"suspended", "1"}, "", true},
      {{"limit", "1.5"}, "failed to parse limit", false},
      {{"period_start", "x"}, "failed to parse period_start", false},
      {{"period_end", ""}, "failed to parse period_end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields[0] + "=" + c.fields[1]);
    client_->Do(ctx_, {"DEL", QuotaKey(id_)});
    // Apart from the plan type only the field under test is present, so the two cases without an
    // error also show that a missing limit or period doesn't fail the read.
    Command hset = {"HSET", QuotaKey(id_), "plan_type", "node"};
    hset.insert(hset.end(), c.fields.begin(), c.fields.end());
    client_->Do(ctx_, hset);
    if (c.error.empty()) {
      EXPECT_EQ(cache_->GetQuota(ctx_, id_)->Suspended, c.suspended);
    } else {
      // With position 0, rfind gives npos unless the text starts with these words, so a parse
      // failure must not be reported as a failed fetch from Redis.
      EXPECT_EQ(ErrorText([&] { cache_->GetQuota(ctx_, id_); }).rfind("failed to get quota cache", 0),
                std::string::npos);
      EXPECT_NE(ErrorText([&] { cache_->GetQuota(ctx_, id_); }).find(c.error), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tavok::infrastructure::cache
