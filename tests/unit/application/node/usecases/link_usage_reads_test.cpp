// The links' usage figures under a herd: the fetches of one subscriber
// whose figures the read model no longer holds send one usage read, the
// end of the request that made it fails no other fetch's figures, and
// figures that could not be read whole are neither shown nor kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/application/node/services/link_answer_cache.hpp"
#include "internal/application/node/usecases/generate_subscription_use_case.hpp"
#include "internal/application/node/usecases/subscription_templates.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/logs.hpp"

namespace tavok::application::node::usecases {
namespace {

using ::tavok::testing::Eventually;

constexpr std::string_view kHerdToken = "HerdToken0123456789";
constexpr std::uint64_t kHerdSubscription = 9;

// The fetches here are all served from a held answer: nothing else is read.
class NoHerdNodes : public NodeRepository {
 public:
  PlanNodes GetPlanNodes(const shared::Context&, std::uint64_t, bool) override { throw std::logic_error("read"); }
  UserCopies GetUserCopies(const shared::Context&, std::uint64_t) override { throw std::logic_error("read"); }
  NodeData GetByTokenHash(const shared::Context&, std::string_view) override { throw std::logic_error("read"); }
};
class NoHerdTokens : public SubscriptionTokenValidator {
 public:
  SubscriptionValidationResult ValidateAndGetSubscription(const shared::Context&, std::string_view) override {
    throw std::logic_error("read");
  }
  void Validate(const shared::Context&, std::string_view) override { throw std::logic_error("read"); }
};

// Usage reads held until the test opens the gate; a read whose request has
// ended by then fails, as a store call under a cancelled request does. The
// first `short_reads` reads find a store that does not answer: they give
// no figures, as the period reader does when a part cannot be read.
class HeldUsage : public SubscriptionTrafficReader {
 public:
  explicit HeldUsage(int short_reads = 0) : short_reads_(short_reads) {}
  std::optional<SubscriptionTrafficUsage> GetUsage(const shared::Context& ctx,
                                                   const SubscriptionValidationResult&) override {
    const int n = ++reads;
    gate_.Wait();
    if (ctx.Done()) throw std::runtime_error("request ended");
    if (n <= short_reads_) return std::nullopt;
    return SubscriptionTrafficUsage{100, 200};
  }
  void Open() { gate_.Open(); }
  std::atomic<int> reads{0};

 private:
  const int short_reads_;
  ::tavok::testing::Gate gate_;
};

// The read model, counting the looks for held figures: each fetch looks
// once before it reads, and the fetch that reads once more.
class CountingAnswers : public LinkAnswers {
 public:
  CountingAnswers() { cache_.OnChannelState(true); }
  std::optional<std::uint64_t> Ticket() override { return cache_.Ticket(); }
  std::shared_ptr<const CachedLinkAnswer> Find(std::string_view token, std::string_view mode,
                                               std::string_view format) override {
    return cache_.Find(token, mode, format);
  }
  void Store(std::uint64_t ticket, std::string_view token, std::string_view mode, std::string_view format,
             std::shared_ptr<const CachedLinkAnswer> answer) override {
    cache_.Store(ticket, token, mode, format, std::move(answer));
  }
  std::optional<SubscriptionTrafficUsage> RecentUsage(std::uint64_t id) override {
    ++looks;
    return cache_.RecentUsage(id);
  }
  void StoreUsage(std::uint64_t ticket, std::uint64_t id, const SubscriptionTrafficUsage& usage) override {
    cache_.StoreUsage(ticket, id, usage);
  }
  std::shared_ptr<const PlanNodes> FindPlanNodes(std::uint64_t id) override { return cache_.FindPlanNodes(id); }
  void StorePlanNodes(std::uint64_t ticket, std::uint64_t id, std::shared_ptr<const PlanNodes> nodes) override {
    cache_.StorePlanNodes(ticket, id, std::move(nodes));
  }
  std::atomic<int> looks{0};

 private:
  LinkAnswerCache cache_;
};

// What a fetch's usage header says: its figures, or "none" when it has no
// header.
std::string Figures(const std::optional<std::string>& user_info) {
  if (!user_info) return "none";
  return user_info->substr(0, user_info->find("; total"));
}

TEST(LinkUsageReadsTest, AHerdOfOneSubscribersFetchesSendsOneUsageRead) {
  struct Case {
    const char* name;
    bool first_request_ends;  // while its read is held
    int short_reads;          // reads that find a store not answering
    int reads;
    std::string first_gets;  // the first fetch's usage figures
    std::string others_get;  // every other fetch's
  };
  const Case cases[] = {
      {"the fetches wait for the first one's read", false, 0, 1, "upload=100; download=200",
       "upload=100; download=200"},
      {"the first fetch's request ends: the others read again, once among them", true, 0, 2, "none",
       "upload=100; download=200"},
      // Figures that could not be read whole are shown to no one (neither
      // zeros nor a part) and not kept: the next fetch reads them anew.
      {"the read cannot be made whole: no fetch shows figures", false, 1, 1, "none", "none"},
  };
  constexpr int kFetches = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = std::make_shared<CountingAnswers>();
    auto usage = std::make_shared<HeldUsage>(c.short_reads);
    GenerateSubscriptionUseCase links(std::make_shared<NoHerdNodes>(), std::make_shared<NoHerdTokens>(),
                                      std::make_shared<const SubscriptionTemplateLoader>("", testing::QuietLogger()),
                                      domain::node::NodeServerCredentials({}), "secret", usage, testing::QuietLogger(),
                                      answers, testing::UnlimitedRecords(testing::QuietLogger()));
    CachedLinkAnswer held;
    held.Subscription.SubscriptionID = kHerdSubscription;
    held.Subscription.EndDate = shared::Instant(std::chrono::hours(24 * 365 * 100));
    held.Content = "list";
    held.ContentType = "text/plain";
    answers->Store(*answers->Ticket(), kHerdToken, "all", "base64", std::make_shared<const CachedLinkAnswer>(held));

    const GenerateSubscriptionCommand fetch{std::string(kHerdToken), "base64", "", true};
    auto [first_request, end_first] = shared::Context::Background().WithCancel();
    std::vector<std::optional<std::string>> got(kFetches);
    std::vector<std::thread> fetches;
    fetches.emplace_back([&, ctx = first_request] { got[0] = links.Execute(ctx, fetch).UserInfo; });
    ASSERT_TRUE(Eventually([&] { return usage->reads == 1; }));
    for (int i = 1; i < kFetches; ++i) {
      fetches.emplace_back(
          [&, i] { got[static_cast<std::size_t>(i)] = links.Execute(shared::Context::Background(), fetch).UserInfo; });
    }
    // Every fetch has looked and missed (the first twice): the others wait
    // on its read, or are about to and will find the figures it keeps.
    ASSERT_TRUE(Eventually([&] { return answers->looks == kFetches + 1; }));
    if (c.first_request_ends) end_first();
    usage->Open();
    for (auto& t : fetches) t.join();

    EXPECT_EQ(usage->reads, c.reads);
    EXPECT_EQ(Figures(got[0]), c.first_gets);
    for (int i = 1; i < kFetches; ++i) {
      EXPECT_EQ(Figures(got[static_cast<std::size_t>(i)]), c.others_get) << "fetch " << i;
    }
    // The next fetch shows the figures as they are now: whatever an earlier
    // read missed was not kept.
    EXPECT_EQ(Figures(links.Execute(shared::Context::Background(), fetch).UserInfo), "upload=100; download=200");
    // A held answer with figures kept is served whole without a read.
    const int reads = usage->reads;
    const auto served = links.ServeHeld(fetch);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(Figures(served->UserInfo), "upload=100; download=200");
    EXPECT_EQ(usage->reads, reads);
  }
}

}  // namespace
}  // namespace tavok::application::node::usecases
