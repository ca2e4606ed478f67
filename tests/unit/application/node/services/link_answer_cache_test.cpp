// The links' read model on its own: what it keeps, what a change drops,
// and that nothing is kept or served while the channel is down or after a
// change raced the read.
#include "internal/application/node/services/link_answer_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace tavok::application::node {
namespace {

using invalidation::InvalidationEvent;
using usecases::CachedLinkAnswer;

// Hands back a pointer to a const answer, so nothing can alter its content once it is stored. The
// subscription id is no part of the look-up key; it is what a "subscription" event's ids are
// matched against when answers are dropped.
std::shared_ptr<const CachedLinkAnswer> Answer(std::uint64_t subscription_id, std::string body) {
  CachedLinkAnswer a;
  a.Subscription.SubscriptionID = subscription_id;
  a.Content = std::move(body);
  a.ContentType = "text/plain";
  return std::make_shared<const CachedLinkAnswer>(std::move(a));
}

class LinkAnswerCacheTest : public ::testing::Test {
 protected:
  // A cache gives out no ticket until it is told the channel is up, and `Put` dereferences the
  // ticket unchecked, so this must come before any test body runs.
  LinkAnswerCacheTest() { cache_.OnChannelState(true); }

  // The ticket is taken in the same statement as the store, so no change can fall between the two.
  // Tests of a raced fill take their ticket earlier and call `Store` themselves.
  void Put(std::string_view token, std::uint64_t subscription_id, std::string body = "body") {
    cache_.Store(*cache_.Ticket(), token, "all", "base64", Answer(subscription_id, std::move(body)));
  }
  // Looks only under mode "all" and format "base64", the pair `Put` stores under; answers kept
  // under another pair go unseen here.
  bool Has(std::string_view token) { return cache_.Find(token, "all", "base64") != nullptr; }

  LinkAnswerCache cache_;
};

// The parts of a key must not run together: "tok" with "base64" and "to" with "kbase64" both join
// to "tokbase64", yet only the first was stored.
TEST_F(LinkAnswerCacheTest, AnswersAreKeptByTokenModeAndFormat) {
  Put("tok", 1, "plain");
  cache_.Store(*cache_.Ticket(), "tok", "all", "clash", Answer(1, "yaml"));
  cache_.Store(*cache_.Ticket(), "tok", "origin", "base64", Answer(1, "origin"));
  EXPECT_EQ(cache_.Find("tok", "all", "base64")->Content, "plain");
  EXPECT_EQ(cache_.Find("tok", "all", "clash")->Content, "yaml");
  EXPECT_EQ(cache_.Find("tok", "origin", "base64")->Content, "origin");
  EXPECT_EQ(cache_.Find("tok", "forward", "base64"), nullptr);
  // Lengths keep a token from standing in for a token and a format.
  EXPECT_EQ(cache_.Find("to", "all", "kbase64"), nullptr);
}

TEST_F(LinkAnswerCacheTest, ASubscriptionsChangeDropsItsAnswersAndAnyOtherChangeDropsAll) {
  struct Case {
    InvalidationEvent event;
    bool first_kept;
    bool second_kept;
  };
  // Ids count only for the kind "subscription": {1} drops the first answer, {9} neither, and an
  // empty list both. For other kinds the ids spare nothing, so "plan" {2} drops the first answer
  // too, and a kind the cache does not know drops everything.
  const Case cases[] = {
      {{"subscription", {1}, "updated", ""}, false, true},    {{"subscription", {1, 2}, "updated", ""}, false, false},
      {{"subscription", {}, "updated", ""}, false, false},    {{"subscription", {9}, "updated", ""}, true, true},
      {{"node", {1}, "updated", ""}, false, false},           {{"plan", {2}, "updated", ""}, false, false},
      {{"resource_group", {1}, "deleted", ""}, false, false}, {{"forward_rule", {1}, "created", ""}, false, false},
      {{"forward_agent", {1}, "updated", ""}, false, false},  {{"setting", {}, "updated", ""}, false, false},
      {{"all", {}, "unreadable", ""}, false, false},          {{"something_new", {}, "", ""}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.Kind + " " + std::to_string(c.event.IDs.size()));
    // Both answers are stored anew for each row, since the row before may have dropped either one.
    Put("first", 1);
    Put("second", 2);
    cache_.OnInvalidation(c.event);
    EXPECT_EQ(Has("first"), c.first_kept);
    EXPECT_EQ(Has("second"), c.second_kept);
  }
}

TEST_F(LinkAnswerCacheTest, AFillThatRacedAChangeIsRefused) {
  // Stands for a read that began before the change; the stores below hand in its result
  // afterwards.
  const auto ticket = *cache_.Ticket();
  cache_.OnInvalidation({"subscription", {7}, "updated", ""});  // any change, even another's
  cache_.Store(ticket, "tok", "all", "base64", Answer(1, "stale"));
  cache_.StoreUsage(ticket, 1, {10, 20});
  EXPECT_FALSE(Has("tok"));
  EXPECT_FALSE(cache_.RecentUsage(1));
  // A ticket taken after the change is good again, so the refusal lasts only for reads already
  // under way.
  Put("tok", 1, "fresh");
  EXPECT_EQ(cache_.Find("tok", "all", "base64")->Content, "fresh");
}

TEST_F(LinkAnswerCacheTest, NothingIsServedOrKeptWhileTheChannelIsDown_AndAllIsDroppedWhenItComesBack) {
  Put("tok", 1);
  const auto ticket = *cache_.Ticket();
  cache_.OnChannelState(false);
  EXPECT_FALSE(cache_.Ticket());
  EXPECT_FALSE(Has("tok"));
  // The ticket was valid when taken, but the channel has gone down since. A look-up finds nothing
  // while it is down, so whether this was kept can only be seen once the channel is back.
  cache_.Store(ticket, "other", "all", "base64", Answer(2, "x"));
  cache_.OnChannelState(true);
  EXPECT_FALSE(Has("tok"));
  EXPECT_FALSE(Has("other"));
  // Dropped answers must give their bytes back too, or the budget would shrink with every lost
  // channel.
  EXPECT_EQ(cache_.Bytes(), 0u);
  // A read model that never heard the channel come up keeps nothing.
  LinkAnswerCache fresh;
  EXPECT_FALSE(fresh.Ticket());
}

// A plan's records are shared by its subscribers: a subscription's change
// leaves them, any other change, a lost channel or a raced fill does not.
TEST_F(LinkAnswerCacheTest, APlansRecordsOutliveOnlyASubscriptionsChange) {
  // The records are empty because only the pointer is compared: a hit returns the very object that
  // was stored.
  const auto records = std::make_shared<const usecases::PlanNodes>();
  const auto store = [&] { cache_.StorePlanNodes(*cache_.Ticket(), 3, records); };
  store();
  EXPECT_EQ(cache_.FindPlanNodes(3), records);
  EXPECT_EQ(cache_.FindPlanNodes(4), nullptr);
  cache_.OnInvalidation({"subscription", {1}, "updated", ""});
  EXPECT_EQ(cache_.FindPlanNodes(3), records);
  // Each kind empties the entry, so it is stored again first; otherwise the later kinds would pass
  // without dropping anything.
  for (const char* kind : {"plan", "node", "resource_group", "forward_rule", "forward_agent", "setting"}) {
    SCOPED_TRACE(kind);
    store();
    cache_.OnInvalidation({kind, {3}, "updated", ""});
    EXPECT_EQ(cache_.FindPlanNodes(3), nullptr);
  }
  // A subscription's change spares records already kept but still outdates a ticket taken before
  // it. The loop left nothing stored for plan 3, so the null below shows that this fill was
  // refused.
  const auto ticket = *cache_.Ticket();
  cache_.OnInvalidation({"subscription", {1}, "updated", ""});
  cache_.StorePlanNodes(ticket, 3, records);
  EXPECT_EQ(cache_.FindPlanNodes(3), nullptr);
  store();
  cache_.OnChannelState(false);
  EXPECT_EQ(cache_.FindPlanNodes(3), nullptr);
  cache_.OnChannelState(true);
  EXPECT_EQ(cache_.FindPlanNodes(3), nullptr);
}

TEST(LinkAnswerCacheBudgetTest, TheLeastRecentlyUsedAnswersGoPastTheByteBudget) {
  LinkAnswerCache::Options options;
  // Room for three answers: each has a body of 1000 bytes, which leaves about 100 for its key and
  // other overhead. A fourth cannot fit, as four bodies alone come to 4000 against the 3300
  // allowed beside three structs.
  options.max_bytes = 3 * (sizeof(CachedLinkAnswer) + 1100);
  LinkAnswerCache cache(options);
  cache.OnChannelState(true);
  const std::string body(1000, 'x');
  for (const char* token : {"a", "b", "c"}) cache.Store(*cache.Ticket(), token, "all", "base64", Answer(1, body));
  ASSERT_TRUE(cache.Find("a", "all", "base64"));  // "b" is now the least recently used
  cache.Store(*cache.Ticket(), "d", "all", "base64", Answer(1, body));
  EXPECT_TRUE(cache.Find("a", "all", "base64"));
  EXPECT_FALSE(cache.Find("b", "all", "base64"));
  EXPECT_TRUE(cache.Find("c", "all", "base64"));
  EXPECT_TRUE(cache.Find("d", "all", "base64"));
  EXPECT_LE(cache.Bytes(), options.max_bytes);
  // An answer larger than the whole budget is not kept at all.
  cache.Store(*cache.Ticket(), "huge", "all", "base64", Answer(1, std::string(options.max_bytes, 'y')));
  EXPECT_FALSE(cache.Find("huge", "all", "base64"));
  // Refusing the oversized answer must not push out those already kept.
  EXPECT_TRUE(cache.Find("d", "all", "base64"));
}

TEST(LinkAnswerCacheUsageTest, UsageFiguresAreReusedForTheLagOnly) {
  LinkAnswerCache::Options options;
  // Short because the test waits it out in real time; the sleep of 250 ms below outlasts it by 50
  // ms.
  options.usage_lag = std::chrono::milliseconds(200);
  LinkAnswerCache cache(options);
  cache.OnChannelState(true);
  cache.StoreUsage(*cache.Ticket(), 4, {100, 200});
  ASSERT_TRUE(cache.RecentUsage(4));
  EXPECT_EQ(cache.RecentUsage(4)->Download, 200u);
  EXPECT_FALSE(cache.RecentUsage(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(cache.RecentUsage(4));
  // Stored afresh just before the event, so its absence afterwards comes from the change and not
  // from its age.
  cache.StoreUsage(*cache.Ticket(), 4, {1, 2});
  cache.OnInvalidation({"subscription", {4}, "updated", ""});
  EXPECT_FALSE(cache.RecentUsage(4));
}

}  // namespace
}  // namespace tavok::application::node
