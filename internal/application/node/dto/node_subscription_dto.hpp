#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/utils/instant.hpp"

namespace tavok::application::node {

// What the subscriber list reads of a subscription.
struct NodeSubscriber {
  std::uint64_t ID = 0;
  std::string SID;
  std::string UUID;
  std::uint64_t UserID = 0;
  std::string Status;
  ::tavok::shared::Instant EndDate{};
  ::tavok::shared::Instant StartDate{};
};

// One subscriber as a node agent admits it.
struct NodeSubscriptionInfo {
  std::string SubscriptionID;  // public id; "node-forwarding" for the entry other nodes use
  std::string Password;
  std::string Name;
  std::uint64_t SpeedLimit = 0;
  std::int64_t DeviceLimit = 0;
  std::int64_t ExpireTime = 0;  // end date, Unix seconds; 0 for the node-forwarding entry
};

inline constexpr std::string_view kNodeForwardingSubscriptionID = "node-forwarding";

// A subscriber's password on a node with the given Shadowsocks method
// (empty for other protocols): the HMAC-SHA256 of the subscription's UUID
// keyed with `key` (auth.jwt.secret), as a Shadowsocks 2022 user key in
// padded base64 (16 bytes for aes-128, all 32 for the other two), else as 64
// lowercase hex characters. Empty for an empty UUID.
std::string SubscriberPassword(std::string_view uuid, std::string_view key, std::string_view method);

// The subscribers a node admits, in the given order: those usable now
// (domain::subscription::IsUsableAt, now from the business clock).
std::vector<NodeSubscriptionInfo> ToNodeSubscriptionsResponse(const std::vector<NodeSubscriber>& subscriptions,
                                                              std::string_view key, std::string_view method);

// The entry that lets other nodes forward into this one with its server
// password.
NodeSubscriptionInfo NodeForwardingEntry(std::string_view node_sid, std::string server_password);

// The bare list, "[]" when empty.
nlohmann::ordered_json ToJSON(const std::vector<NodeSubscriptionInfo>& list);

}  // namespace tavok::application::node
