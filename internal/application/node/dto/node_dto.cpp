#include "internal/application/node/dto/node_dto.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::node::dto {

namespace {

namespace vo = domain::node::valueobjects;
using nlohmann::ordered_json;
using shared::utils::FormatRFC3339;

constexpr auto kOnlineWindow = std::chrono::seconds(300);

bool OnlineAt(const domain::node::Node& node, shared::Instant now) {
  const auto& seen = node.LastSeenAt();
  return seen.has_value() && now - *seen < kOnlineWindow;
}

void PutText(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
void PutFlag(ordered_json& j, const char* key, bool value) {
  if (value) j[key] = true;
}
void PutInt(ordered_json& j, const char* key, std::int64_t value) {
  if (value != 0) j[key] = value;
}
void PutOptionalInt(ordered_json& j, const char* key, const std::optional<std::int64_t>& value) {
  if (value) j[key] = *value;
}

// The keys of the node's own protocol; the other protocols' keys stay out.
void PutTrojan(ordered_json& j, const domain::node::Node& n) {
  if (const auto& t = n.TrojanConfig()) {
    PutText(j, "transport_protocol", t->TransportProtocol());
    PutText(j, "host", t->Host());
    PutText(j, "path", t->Path());
    PutText(j, "sni", t->SNI());
    PutFlag(j, "allow_insecure", t->AllowInsecure());
  }
}

void PutOtherProtocols(ordered_json& j, const domain::node::Node& n) {
  if (const auto& v = n.VLESSConfig()) {
    PutText(j, "vless_transport_type", v->TransportType());
    PutText(j, "vless_flow", v->Flow());
    PutText(j, "vless_security", v->Security());
    PutText(j, "vless_sni", v->SNI());
    PutText(j, "vless_fingerprint", v->Fingerprint());
    PutFlag(j, "vless_allow_insecure", v->AllowInsecure());
    PutText(j, "vless_host", v->Host());
    PutText(j, "vless_path", v->Path());
    PutText(j, "vless_service_name", v->ServiceName());
    PutText(j, "vless_reality_public_key", v->PublicKey());
    PutText(j, "vless_reality_short_id", v->ShortID());
    PutText(j, "vless_reality_spider_x", v->SpiderX());
  }
  if (const auto& v = n.VMessConfig()) {
    PutInt(j, "vmess_alter_id", v->AlterID());
    PutText(j, "vmess_security", v->Security());
    PutText(j, "vmess_transport_type", v->TransportType());
    PutText(j, "vmess_host", v->Host());
    PutText(j, "vmess_path", v->Path());
    PutText(j, "vmess_service_name", v->ServiceName());
    PutFlag(j, "vmess_tls", v->TLS());
    PutText(j, "vmess_sni", v->SNI());
    PutFlag(j, "vmess_allow_insecure", v->AllowInsecure());
  }
  if (const auto& h = n.Hysteria2Config()) {
    PutText(j, "hysteria2_congestion_control", h->CongestionControl());
    PutText(j, "hysteria2_obfs", h->Obfs());
    PutText(j, "hysteria2_obfs_password", h->ObfsPassword());
    PutOptionalInt(j, "hysteria2_up_mbps", h->UpMbps());
    PutOptionalInt(j, "hysteria2_down_mbps", h->DownMbps());
    PutText(j, "hysteria2_sni", h->SNI());
    PutFlag(j, "hysteria2_allow_insecure", h->AllowInsecure());
    PutText(j, "hysteria2_fingerprint", h->Fingerprint());
  }
  if (const auto& t = n.TUICConfig()) {
    PutText(j, "tuic_congestion_control", t->CongestionControl());
    PutText(j, "tuic_udp_relay_mode", t->UDPRelayMode());
    PutText(j, "tuic_alpn", t->ALPN());
    PutText(j, "tuic_sni", t->SNI());
    PutFlag(j, "tuic_allow_insecure", t->AllowInsecure());
    PutFlag(j, "tuic_disable_sni", t->DisableSNI());
  }
}

void PutStringList(ordered_json& j, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) j[key] = values;
}

std::vector<std::string> StringList(const nlohmann::json& rule, const char* key) {
  std::vector<std::string> out;
  if (!rule.contains(key) || rule[key].is_null()) return out;
  const auto& v = rule[key];
  if (!v.is_array()) throw shared::errors::Error(std::string(key) + " must be a list of strings");
  for (const auto& e : v) {
    if (!e.is_string()) throw shared::errors::Error(std::string(key) + " must be a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

vo::PortList PortList(const nlohmann::json& rule, const char* key, const char* what) {
  vo::PortList out;
  if (!rule.contains(key) || rule[key].is_null()) return out;
  const auto& v = rule[key];
  if (!v.is_array()) throw shared::errors::Error(std::string(key) + " must be a list of numbers");
  for (const auto& e : v) {
    if (!e.is_number_integer()) throw shared::errors::Error(std::string(key) + " must be a list of numbers");
    const bool in_range = e.is_number_unsigned() ? e.get<std::uint64_t>() - 1 < 65535
                                                 : e.get<std::int64_t>() >= 1 && e.get<std::int64_t>() <= 65535;
    if (!in_range) {
      throw shared::errors::Error(std::string("invalid ") + what + " number: " + e.dump() + " (must be 1-65535)");
    }
    out.push_back(static_cast<std::uint16_t>(e.get<std::int64_t>()));
  }
  return out;
}

std::string TextOf(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return {};
  if (!object[key].is_string()) throw shared::errors::Error(std::string(key) + " must be a string");
  return object[key].get<std::string>();
}

vo::RouteRule RuleFromJSON(const nlohmann::json& r) {
  if (!r.is_object()) throw shared::errors::Error("a rule must be an object");
  const std::string outbound = TextOf(r, "outbound");
  shared::errors::WrapErrors("invalid outbound type", [&] { vo::ParseOutboundType(outbound); });
  vo::RouteRule rule = vo::NewRouteRule(outbound);
  const auto list = [&](const char* key, auto with) {
    auto values = StringList(r, key);
    if (!values.empty()) (rule.*with)(std::move(values));
  };
  list("domain", &vo::RouteRule::WithDomain);
  list("domain_suffix", &vo::RouteRule::WithDomainSuffix);
  list("domain_keyword", &vo::RouteRule::WithDomainKeyword);
  list("domain_regex", &vo::RouteRule::WithDomainRegex);
  list("ip_cidr", &vo::RouteRule::WithIPCIDR);
  list("source_ip_cidr", &vo::RouteRule::WithSourceIPCIDR);
  if (r.contains("ip_is_private") && !r["ip_is_private"].is_null()) {
    if (!r["ip_is_private"].is_boolean()) throw shared::errors::Error("ip_is_private must be a boolean");
    if (r["ip_is_private"].get<bool>()) rule.WithIPIsPrivate(true);
  }
  list("geoip", &vo::RouteRule::WithGeoIP);
  list("geosite", &vo::RouteRule::WithGeoSite);
  if (auto ports = PortList(r, "port", "port"); !ports.empty()) rule.WithPort(std::move(ports));
  if (auto ports = PortList(r, "source_port", "source port"); !ports.empty()) rule.WithSourcePort(std::move(ports));
  list("protocol", &vo::RouteRule::WithProtocol);
  list("network", &vo::RouteRule::WithNetwork);
  list("rule_set", &vo::RouteRule::WithRuleSet);
  return rule;
}

}  // namespace

std::optional<NodeDTO> ToNodeDTO(const domain::node::NodePtr& node, shared::Instant now) {
  if (!node) return std::nullopt;
  NodeDTO dto;
  dto.Node = node;
  dto.IsOnline = OnlineAt(*node, now);
  dto.AgentVersion = node->AgentVersion().value_or("");
  dto.Platform = node->AgentPlatform().value_or("");
  dto.Arch = node->AgentArch().value_or("");
  return dto;
}

std::optional<UserNodeDTO> ToUserNodeDTO(const domain::node::NodePtr& node, shared::Instant now) {
  if (!node) return std::nullopt;
  return UserNodeDTO{node, OnlineAt(*node, now)};
}

std::vector<NodeDTO> ToNodeDTOList(const std::vector<domain::node::NodePtr>& nodes, shared::Instant now) {
  std::vector<NodeDTO> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (auto dto = ToNodeDTO(n, now)) out.push_back(std::move(*dto));
  }
  return out;
}

std::vector<UserNodeDTO> ToUserNodeDTOList(const std::vector<domain::node::NodePtr>& nodes, shared::Instant now) {
  std::vector<UserNodeDTO> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (auto dto = ToUserNodeDTO(n, now)) out.push_back(std::move(*dto));
  }
  return out;
}

ordered_json ToNodeSystemStatusJSON(const common::dto::SystemStatus& status) {
  // The agents' shared form writes the kernel version and host name even
  // when empty and leaves a zero time out; the node view does the reverse.
  ordered_json j = common::dto::ToJSON(status);
  for (const char* key : {"kernel_version", "hostname"}) {
    if (j.contains(key) && j[key].get_ref<const std::string&>().empty()) j.erase(key);
  }
  j["updated_at"] = status.UpdatedAt;
  return j;
}

ordered_json ToJSON(const NodeDTO& dto) {
  const domain::node::Node& n = *dto.Node;
  ordered_json j = ordered_json::object();
  j["id"] = n.SID();
  j["name"] = n.Name();
  j["server_address"] = n.ServerAddress();
  j["agent_port"] = n.AgentPort();
  if (n.SubscriptionPort()) j["subscription_port"] = *n.SubscriptionPort();
  j["protocol"] = n.Protocol().String();
  j["encryption_method"] = n.EncryptionConfig().Method();
  if (const auto& plugin = n.PluginConfig()) {
    PutText(j, "plugin", plugin->Plugin());
    if (!plugin->Opts().empty()) {
      ordered_json opts = ordered_json::object();
      for (const auto& [k, v] : plugin->Opts()) opts[k] = v;  // std::map: ascending byte order
      j["plugin_opts"] = std::move(opts);
    }
  }
  j["status"] = n.Status().String();
  const auto metadata = n.Metadata();
  PutText(j, "region", metadata.Region());
  PutStringList(j, "tags", metadata.Tags());
  j["sort_order"] = n.SortOrder();
  j["mute_notification"] = n.MuteNotification();
  PutTrojan(j, n);
  if (n.MaintenanceReason()) j["maintenance_reason"] = *n.MaintenanceReason();
  PutOtherProtocols(j, n);
  j["is_online"] = dto.IsOnline;
  if (n.LastSeenAt()) j["last_seen_at"] = FormatRFC3339(*n.LastSeenAt());
  PutText(j, "agent_version", dto.AgentVersion);
  PutText(j, "platform", dto.Platform);
  PutText(j, "arch", dto.Arch);
  j["has_update"] = dto.HasUpdate;
  PutStringList(j, "group_ids", dto.GroupIDs);
  j["version"] = n.Version();
  j["created_at"] = FormatRFC3339(n.CreatedAt());
  j["updated_at"] = FormatRFC3339(n.UpdatedAt());
  if (dto.SystemStatus) j["system_status"] = *dto.SystemStatus;
  if (dto.Owner) {
    j["owner"] = ordered_json{{"id", dto.Owner->ID}, {"email", dto.Owner->Email}, {"name", dto.Owner->Name}};
  }
  if (const auto& route = n.RouteConfig()) j["route"] = RouteConfigToJSON(*route);
  return j;
}

ordered_json ToJSON(const UserNodeDTO& dto) {
  const domain::node::Node& n = *dto.Node;
  ordered_json j = ordered_json::object();
  j["id"] = n.SID();
  j["name"] = n.Name();
  j["server_address"] = n.ServerAddress();
  j["agent_port"] = n.AgentPort();
  if (n.SubscriptionPort()) j["subscription_port"] = *n.SubscriptionPort();
  j["protocol"] = n.Protocol().String();
  PutText(j, "encryption_method", n.EncryptionConfig().Method());
  j["status"] = n.Status().String();
  j["is_online"] = dto.IsOnline;
  if (n.LastSeenAt()) j["last_seen_at"] = FormatRFC3339(*n.LastSeenAt());
  PutTrojan(j, n);
  PutOtherProtocols(j, n);
  j["created_at"] = FormatRFC3339(n.CreatedAt());
  j["updated_at"] = FormatRFC3339(n.UpdatedAt());
  return j;
}

ordered_json RouteConfigToJSON(const vo::RouteConfig& config) {
  ordered_json j = ordered_json::object();
  if (!config.IsEmpty()) {
    ordered_json rules = ordered_json::array();
    for (const auto& r : config.Rules()) {
      ordered_json rule = ordered_json::object();
      PutStringList(rule, "domain", r.Domain());
      PutStringList(rule, "domain_suffix", r.DomainSuffix());
      PutStringList(rule, "domain_keyword", r.DomainKeyword());
      PutStringList(rule, "domain_regex", r.DomainRegex());
      PutStringList(rule, "ip_cidr", r.IPCIDR());
      PutStringList(rule, "source_ip_cidr", r.SourceIPCIDR());
      PutFlag(rule, "ip_is_private", r.IPIsPrivate());
      PutStringList(rule, "geoip", r.GeoIP());
      PutStringList(rule, "geosite", r.GeoSite());
      if (!r.Port().empty()) rule["port"] = r.Port();
      if (!r.SourcePort().empty()) rule["source_port"] = r.SourcePort();
      PutStringList(rule, "protocol", r.Protocol());
      PutStringList(rule, "network", r.Network());
      PutStringList(rule, "rule_set", r.RuleSet());
      rule["outbound"] = r.Outbound().String();
      rules.push_back(std::move(rule));
    }
    j["rules"] = std::move(rules);
  }
  j["final"] = config.FinalAction().String();
  return j;
}

vo::RouteConfig RouteConfigFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) throw shared::errors::Error("route must be an object");
  std::string final_action = TextOf(value, "final");
  if (final_action.empty()) final_action = "direct";
  shared::errors::WrapErrors("invalid final action", [&] { vo::ParseOutboundType(final_action); });
  auto config =
      shared::errors::WrapErrors("failed to create route config", [&] { return vo::NewRouteConfig(final_action); });
  if (value.contains("rules") && !value["rules"].is_null()) {
    const auto& rules = value["rules"];
    if (!rules.is_array()) throw shared::errors::Error("rules must be a list");
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const auto rule = shared::errors::WrapErrors("invalid rule at index " + std::to_string(i),
                                                   [&] { return RuleFromJSON(rules[i]); });
      shared::errors::WrapErrors("failed to add rule at index " + std::to_string(i), [&] { config.AddRule(rule); });
    }
  }
  return config;
}

}  // namespace tavok::application::node::dto
