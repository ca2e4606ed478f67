// The subscriber list a node agent admits: who is on it and the password
// each one gets on each kind of node.
#include "internal/application/node/dto/node_subscription_dto.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/crypto.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::application::node {
namespace {

using namespace std::chrono;

// 1714550400 in epoch seconds. The literal expire_time 1714550401 further down is this plus one
// second, so changing the date breaks that text.
const shared::Instant kNow = sys_days(2024y / May / 1) + 8h;

NodeSubscriber Sub(std::uint64_t id, std::string status, shared::Instant end, std::string uuid = "uuid-1") {
  return NodeSubscriber{id, "sub_" + std::to_string(id), std::move(uuid), 7, std::move(status), end};
}

TEST(NodeSubscriptionsTest, ListsOnlyActiveOrTrialingSubscriptionsThatHaveNotEnded) {
  // The call below takes no time argument, yet its result depends on now being kNow, so the clock
  // has to be set before it.
  testing::ManualClock clock(kNow);
  const std::vector<NodeSubscriber> subs = {
      Sub(42, "active", kNow + 1s),     Sub(43, "trialing", kNow - 1s),  Sub(44, "trialing", kNow + 24h),
      Sub(45, "suspended", kNow + 24h), Sub(46, "past_due", kNow + 24h), Sub(47, "active", kNow),
  };
  const auto list = ToNodeSubscriptionsResponse(subs, "secret", "");
  // 45 and 46 drop out by status although they end a day later, and 43 because it ended a second
  // ago. 47 ends exactly at now and still counts; the survivors keep their input order.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].SubscriptionID, "sub_42");
  EXPECT_EQ(list[0].Name, "user7-sub42");
  EXPECT_EQ(list[0].ExpireTime, duration_cast<seconds>((kNow + 1s).time_since_epoch()).count());
  EXPECT_EQ(list[1].SubscriptionID, "sub_44");
  EXPECT_EQ(list[2].SubscriptionID, "sub_47");
  EXPECT_EQ(ToJSON(std::vector<NodeSubscriptionInfo>{}).dump(), "[]");
  EXPECT_EQ(ToJSON(std::vector<NodeSubscriptionInfo>{list[0]}).dump(),
            R"([{"subscription_id":"sub_42","password":")" + list[0].Password +
                R"(","name":"user7-sub42","speed_limit":0,"device_limit":0,"expire_time":1714550401}])");
}

TEST(NodeSubscriptionsTest, DerivesOnePasswordPerSubscriptionInTheFormOfTheNodesMethod) {
  const std::string hex = SubscriberPassword("uuid-1", "secret", "");
  EXPECT_EQ(hex, shared::utils::HMACSHA256Hex("secret", "uuid-1"));
  EXPECT_EQ(SubscriberPassword("uuid-1", "secret", "aes-256-gcm"), hex);

  // The 2022 methods take a raw key in base64, cut from the same 32-byte HMAC: 16 bytes give 24
  // characters and equal the first 32 hex digits, while 32 bytes give 44 characters and equal all
  // 64.
  const std::string k16 = SubscriberPassword("uuid-1", "secret", "2022-blake3-aes-128-gcm");
  ASSERT_EQ(k16.size(), 24u);
  EXPECT_EQ(shared::utils::HexEncode(shared::utils::Base64Decode(k16)), hex.substr(0, 32));
  for (const char* m : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    const std::string k32 = SubscriberPassword("uuid-1", "secret", m);
    ASSERT_EQ(k32.size(), 44u);
    EXPECT_EQ(shared::utils::HexEncode(shared::utils::Base64Decode(k32)), hex);
  }
  // Without a uuid there is no password at all, rather than an HMAC of the empty text.
  EXPECT_EQ(SubscriberPassword("", "secret", ""), "");
  EXPECT_NE(SubscriberPassword("uuid-1", "other secret", ""), hex);
}

TEST(NodeSubscriptionsTest, TheNodeForwardingEntryNamesTheNode) {
  // This entry belongs to no subscriber: its subscription_id is a fixed word, its expire_time is
  // 0, and only the name carries the node's id.
  const auto e = NodeForwardingEntry("node_AAAAAAAAAAAA", "pw");
  EXPECT_EQ(ToJSON(std::vector<NodeSubscriptionInfo>{e}).dump(),
            R"([{"subscription_id":"node-forwarding","password":"pw","name":"node-forward-node_AAAAAAAAAAAA",)"
            R"("speed_limit":0,"device_limit":0,"expire_time":0}])");
}

}  // namespace
}  // namespace tavok::application::node
