/*
 * Turns subscription rows into the entries a node agent admits, and those entries into JSON with a
 * fixed key order. Each row is first tested for being usable now, then gets a password derived
 * from its UUID, so the same UUID, key and method give the same password again. The
 * node-forwarding entry skips both steps and carries the password it is handed.
 */
#include "internal/application/node/dto/node_subscription_dto.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/domain/subscription/subscription.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::application::node {

std::string SubscriberPassword(std::string_view uuid, std::string_view key, std::string_view method) {
  if (uuid.empty()) return "";
  const std::string credential = shared::utils::HMACSHA256(key, uuid);
  // The digest is 32 raw bytes: its first 16 become 24 base64 characters, the full 32 in the next
  // case 44.
  if (method == "2022-blake3-aes-128-gcm") return shared::utils::Base64Encode(credential.substr(0, 16));
  if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") {
    return shared::utils::Base64Encode(credential);
  }
  return shared::utils::HexEncode(credential);
}

std::vector<NodeSubscriptionInfo> ToNodeSubscriptionsResponse(const std::vector<NodeSubscriber>& subscriptions,
                                                              std::string_view key, std::string_view method) {
  std::vector<NodeSubscriptionInfo> out;
  // Read once, so that the whole list is judged against the same instant.
  const shared::Instant now = shared::biztime::NowUTC();
  for (const auto& s : subscriptions) {
    if (!domain::subscription::IsUsableAt(s.Status, s.StartDate, s.EndDate, now)) continue;
    NodeSubscriptionInfo info;
    info.SubscriptionID = s.SID;
    info.Password = SubscriberPassword(s.UUID, key, method);
    info.Name = "user" + std::to_string(s.UserID) + "-sub" + std::to_string(s.ID);
    // Floor drops the fraction: an end 1.9 s after the epoch is sent as 1, not rounded up past the
    // real end.
    info.ExpireTime = std::chrono::floor<std::chrono::seconds>(s.EndDate).time_since_epoch().count();
    out.push_back(std::move(info));
  }
  return out;
}

NodeSubscriptionInfo NodeForwardingEntry(std::string_view node_sid, std::string server_password) {
  NodeSubscriptionInfo info;
  info.SubscriptionID = std::string(kNodeForwardingSubscriptionID);
  info.Password = std::move(server_password);
  info.Name = "node-forward-" + std::string(node_sid);
  return info;
}

nlohmann::ordered_json ToJSON(const std::vector<NodeSubscriptionInfo>& list) {
  // Made an array up front, since a default JSON value would print as null for an empty list.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : list) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["subscription_id"] = i.SubscriptionID;
    j["password"] = i.Password;
    j["name"] = i.Name;
    j["speed_limit"] = i.SpeedLimit;
    j["device_limit"] = i.DeviceLimit;
    j["expire_time"] = i.ExpireTime;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tavok::application::node
