#include "internal/infrastructure/pubsub/sealed_channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/channel_identity.hpp"
#include "tests/support/logs.hpp"

namespace tavok::infrastructure::pubsub {
namespace {

constexpr char kChannel[] = "tavok:invalidation";
constexpr char kScope[] = "0123456789abcdef";

TEST(ChannelSeal, TheMessageKeepsItsMembersFirstAndTheSealFollows) {
  const std::string key = ChannelKey("secret");
  const std::string body = R"({"subscription_id":7,"subscription_sid":"sub_x","change_type":"update","timestamp":1})";
  const std::string sealed = SealMessage(key, kChannel, body, {kScope, 1700000000123, "00ff"});
  const auto j = nlohmann::ordered_json::parse(sealed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"subscription_id", "subscription_sid", "change_type", "timestamp", "scope",
                                            "sent_ms", "message_id", "signature"}));
  const auto stamp = ReadSeal(sealed);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->scope, kScope);
  EXPECT_EQ(stamp->sent_ms, 1700000000123);
  EXPECT_EQ(stamp->id, "00ff");
  EXPECT_TRUE(SealHolds(key, kChannel, sealed));
  EXPECT_FALSE(SealHolds(key, "tavok:agents", sealed)) << "the channel is signed";
  EXPECT_FALSE(SealHolds(ChannelKey("other"), kChannel, sealed));

  const std::string empty = SealMessage(key, kChannel, "{}", {kScope, 5, "ab"});
  EXPECT_TRUE(nlohmann::json::parse(empty).is_object()) << empty;
  EXPECT_TRUE(ReadSeal(empty)) << empty;
  EXPECT_THROW(SealMessage(key, kChannel, "[1]", {kScope, 5, "ab"}), std::invalid_argument);

  for (const char* unsealed : {"", "not json", "{}", R"({"a":1})", R"({"a":1,"signature":"00"})",
                               R"({"scope":"ab","sent_ms":1,"message_id":"cd","signature":"zz"})"}) {
    EXPECT_FALSE(ReadSeal(unsealed)) << unsealed;
    EXPECT_FALSE(SealHolds(key, kChannel, unsealed)) << unsealed;
  }
}

// Every way a message from outside is not one of this deployment's, fresh
// and new, is refused, each logged once under its reason, and nothing of
// it is taken.
TEST(SealedChannel, RefusesWhatIsNotFreshOnceAndOurs) {
  testing::LogCapture logs;
  const auto identity = testing::TestChannelIdentity(kScope);
  SealedChannel channel(kChannel, identity, logs.Logger(), "unreadable invalidation");
  const auto now = [&] { return identity.clock->NowMillis(); };
  const std::string body = R"({"kind":"node","ids":[1],"change":"updated","origin":"o"})";
  auto sealed_at = [&](std::int64_t sent_ms, const std::string& key = "", const std::string& scope = kScope,
                       const std::string& ch = kChannel) {
    return SealMessage(key.empty() ? identity.key : key, ch, body, {scope, sent_ms, NewMessageID()});
  };

  channel.Subscribing();
  const std::string fresh = sealed_at(now());
  ASSERT_TRUE(channel.Admit(fresh));

  std::string edited = sealed_at(now());
  edited.replace(edited.find("updated"), 7, "deleted");
  struct Case {
    const char* name;
    std::string payload;
    Refusal reason;
  };
  const std::vector<Case> cases = {
      {"recorded and published again", fresh, Refusal::Repeated},
      {"edited", edited, Refusal::BadSignature},
      {"unsigned", body, Refusal::Unsigned},
      {"not JSON", "not json", Refusal::Unsigned},
      {"signed with another key", sealed_at(now(), ChannelKey("another secret")), Refusal::BadSignature},
      {"moved from another channel", sealed_at(now(), "", kScope, "tavok:agents"), Refusal::BadSignature},
      {"another deployment's", sealed_at(now(), "", "fedcba9876543210"), Refusal::Foreign},
      {"old", sealed_at(now() - kFreshWindowMs - 1000), Refusal::Old},
      {"from beyond the window ahead", sealed_at(now() + kFreshWindowMs + 1000), Refusal::Future},
      {"oversized", std::string(2 << 20, ' ') + fresh, Refusal::Oversized},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(channel.Admit(c.payload)) << c.name;
    // Again: counted, not logged a second time within the minute.
    EXPECT_FALSE(channel.Admit(c.payload)) << c.name;
  }
  std::set<Refusal> seen;
  for (const auto& c : cases) {
    // The record of a reason shows the first message refused for it.
    if (c.reason == Refusal::Foreign || !seen.insert(c.reason).second) continue;
    std::size_t records = 0;
    for (const auto& r : logs.WithMessage("message refused on a server channel")) {
      if (r["reason"] == RefusalName(c.reason)) {
        ++records;
        EXPECT_EQ(r["channel"], kChannel);
        EXPECT_LE(r["payload"].get<std::string>().size(), 256u) << c.name;
        EXPECT_EQ(r["length"], c.payload.size()) << c.name;
      }
    }
    EXPECT_EQ(records, 1u) << c.name;
  }
  EXPECT_EQ(logs.WithMessage("message of another deployment ignored").size(), 1u);

  // Made before this receiver first subscribed (within the window): it
  // can only have been recorded elsewhere and published again.
  SealedChannel late(kChannel, identity, testing::QuietLogger(), "unreadable invalidation");
  const std::string before = sealed_at(now() - 2000);
  late.Subscribing();
  EXPECT_FALSE(late.Admit(before));
  EXPECT_TRUE(late.Admit(sealed_at(now())));
}

TEST(SealedChannel, NeedsItsKeyScopeAndClock) {
  auto identity = testing::TestChannelIdentity();
  identity.key.clear();
  EXPECT_THROW(SealedChannel(kChannel, identity, testing::QuietLogger(), "x"), std::invalid_argument);
  identity = testing::TestChannelIdentity();
  identity.clock.reset();
  EXPECT_THROW(SealedChannel(kChannel, identity, testing::QuietLogger(), "x"), std::invalid_argument);
}

}  // namespace
}  // namespace tavok::infrastructure::pubsub
