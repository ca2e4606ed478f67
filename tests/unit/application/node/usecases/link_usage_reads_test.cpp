// The links' usage figures under a herd: the fetches of one subscriber
// whose figures the read model no longer holds send one usage read, and
// the end of the request that made it fails no other fetch's figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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
// ended by then fails, as a store call under a cancelled request does.
class HeldUsage : public SubscriptionTrafficReader {
 public:
  SubscriptionTrafficUsage GetUsage(const shared::Context& ctx, const SubscriptionValidationResult&) override {
    ++reads;
    gate_.Wait();
    if (ctx.Done()) throw std::runtime_error("request ended");
    return {100, 200};
  }
  void Open() { gate_.Open(); }
  std::atomic<int> reads{0};

 private:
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

TEST(LinkUsageReadsTest, AHerdOfOneSubscribersFetchesSendsOneUsageRead) {
  struct Case {
    const char* name;
    bool first_request_ends;  // while its read is held
    int reads;
    std::string first_gets;  // the first fetch's usage figures
  };
  const Case cases[] = {
      {"the fetches wait for the first one's read", false, 1, "upload=100; download=200"},
      {"the first fetch's request ends: the others read again, once among them", true, 2, "upload=0; download=0"},
  };
  constexpr int kFetches = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = std::make_shared<CountingAnswers>();
    auto usage = std::make_shared<HeldUsage>();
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
    std::vector<std::string> got(kFetches);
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
    EXPECT_EQ(got[0].substr(0, got[0].find("; total")), c.first_gets);
    for (int i = 1; i < kFetches; ++i) {
      const auto& info = got[static_cast<std::size_t>(i)];
      EXPECT_EQ(info.substr(0, info.find("; total")), "upload=100; download=200") << "fetch " << i;
    }
  }
}

}  // namespace
}  // namespace tavok::application::node::usecases
