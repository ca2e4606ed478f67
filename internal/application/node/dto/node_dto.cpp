/*
 * Turns a node into its two JSON views, the full one and the one for users, and reads a routing
 * configuration back from JSON. ToNodeDTO and ToUserNodeDTO pair the node with values worked out
 * for a given time; the write functions then read most members straight from the node. Those
 * functions are templates over the output, so AppendJSON (text) and ToJSON (a value) run the same
 * code. RouteConfigFromJSON stands apart: it checks the shape of the input before it calls the
 * domain setters.
 */
#include "internal/application/node/dto/node_dto.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_members.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::node::dto {

namespace {

namespace vo = domain::node::valueobjects;
using nlohmann::ordered_json;
using shared::utils::FormatRFC3339;

constexpr auto kOnlineWindow = std::chrono::seconds(300);

// A node that was never seen is offline. The bound is exclusive: a report 299 seconds old counts
// as online, one exactly 300 seconds old does not. A time later than now gives a negative age and
// counts as online.
bool OnlineAt(const domain::node::Node& node, shared::Instant now) {
  const auto& seen = node.LastSeenAt();
  return seen.has_value() && now - *seen < kOnlineWindow;
}

// The records' members, through a JSONWriter (text) or a JSONBuilder (a
// value).
using shared::utils::json_members::PutIfPresent;
using shared::utils::json_members::PutMember;
using shared::utils::json_members::PutUnlessEmpty;

// The keys of the node's own protocol; the other protocols' keys stay out.
template <typename W>
void PutTrojan(W& j, const domain::node::Node& n) {
  // Trojan keys carry no prefix, unlike those in PutOtherProtocols. Being a function of its own
  // lets WriteNode put "maintenance_reason" between the two groups, as members are written in call
  // order.
  if (const auto& t = n.TrojanConfig()) {
    PutUnlessEmpty(j, "transport_protocol", t->TransportProtocol());
    PutUnlessEmpty(j, "host", t->Host());
    PutUnlessEmpty(j, "path", t->Path());
    PutUnlessEmpty(j, "sni", t->SNI());
    PutUnlessEmpty(j, "allow_insecure", t->AllowInsecure());
  }
}

template <typename W>
void PutOtherProtocols(W& j, const domain::node::Node& n) {
  // These are independent tests, not a choice by protocol: a block is written when its settings
  // are present. The prefixes keep names the protocols share, such as host and sni, from
  // colliding.
  if (const auto& v = n.VLESSConfig()) {
    PutUnlessEmpty(j, "vless_transport_type", v->TransportType());
    PutUnlessEmpty(j, "vless_flow", v->Flow());
    PutUnlessEmpty(j, "vless_security", v->Security());
    PutUnlessEmpty(j, "vless_sni", v->SNI());
    PutUnlessEmpty(j, "vless_fingerprint", v->Fingerprint());
    PutUnlessEmpty(j, "vless_allow_insecure", v->AllowInsecure());
    PutUnlessEmpty(j, "vless_host", v->Host());
    PutUnlessEmpty(j, "vless_path", v->Path());
    PutUnlessEmpty(j, "vless_service_name", v->ServiceName());
    PutUnlessEmpty(j, "vless_reality_public_key", v->PublicKey());
    PutUnlessEmpty(j, "vless_reality_short_id", v->ShortID());
    PutUnlessEmpty(j, "vless_reality_spider_x", v->SpiderX());
  }
  if (const auto& v = n.VMessConfig()) {
    PutUnlessEmpty(j, "vmess_alter_id", v->AlterID());
    PutUnlessEmpty(j, "vmess_security", v->Security());
    PutUnlessEmpty(j, "vmess_transport_type", v->TransportType());
    PutUnlessEmpty(j, "vmess_host", v->Host());
    PutUnlessEmpty(j, "vmess_path", v->Path());
    PutUnlessEmpty(j, "vmess_service_name", v->ServiceName());
    PutUnlessEmpty(j, "vmess_tls", v->TLS());
    PutUnlessEmpty(j, "vmess_sni", v->SNI());
    PutUnlessEmpty(j, "vmess_allow_insecure", v->AllowInsecure());
  }
  if (const auto& h = n.Hysteria2Config()) {
    PutUnlessEmpty(j, "hysteria2_congestion_control", h->CongestionControl());
    PutUnlessEmpty(j, "hysteria2_obfs", h->Obfs());
    PutUnlessEmpty(j, "hysteria2_obfs_password", h->ObfsPassword());
    PutIfPresent(j, "hysteria2_up_mbps", h->UpMbps());
    PutIfPresent(j, "hysteria2_down_mbps", h->DownMbps());
    PutUnlessEmpty(j, "hysteria2_sni", h->SNI());
    PutUnlessEmpty(j, "hysteria2_allow_insecure", h->AllowInsecure());
    PutUnlessEmpty(j, "hysteria2_fingerprint", h->Fingerprint());
  }
  if (const auto& t = n.TUICConfig()) {
    PutUnlessEmpty(j, "tuic_congestion_control", t->CongestionControl());
    PutUnlessEmpty(j, "tuic_udp_relay_mode", t->UDPRelayMode());
    PutUnlessEmpty(j, "tuic_alpn", t->ALPN());
    PutUnlessEmpty(j, "tuic_sni", t->SNI());
    PutUnlessEmpty(j, "tuic_allow_insecure", t->AllowInsecure());
    PutUnlessEmpty(j, "tuic_disable_sni", t->DisableSNI());
  }
}

template <typename W>
void WriteRoute(W& w, const vo::RouteConfig& config) {
  w.BeginObject();
  // Key names and order match ToJSON(RouteRuleDTO), and RuleFromJSON reads the same names back, so
  // a key has to be renamed in all of them together. "final" is written even for a route without
  // rules.
  if (!config.IsEmpty()) {
    w.Key("rules");
    w.BeginArray();
    for (const auto& r : config.Rules()) {
      w.BeginObject();
      PutUnlessEmpty(w, "domain", r.Domain());
      PutUnlessEmpty(w, "domain_suffix", r.DomainSuffix());
      PutUnlessEmpty(w, "domain_keyword", r.DomainKeyword());
      PutUnlessEmpty(w, "domain_regex", r.DomainRegex());
      PutUnlessEmpty(w, "ip_cidr", r.IPCIDR());
      PutUnlessEmpty(w, "source_ip_cidr", r.SourceIPCIDR());
      PutUnlessEmpty(w, "ip_is_private", r.IPIsPrivate());
      PutUnlessEmpty(w, "geoip", r.GeoIP());
      PutUnlessEmpty(w, "geosite", r.GeoSite());
      PutUnlessEmpty(w, "port", r.Port());
      PutUnlessEmpty(w, "source_port", r.SourcePort());
      PutUnlessEmpty(w, "protocol", r.Protocol());
      PutUnlessEmpty(w, "network", r.Network());
      PutUnlessEmpty(w, "rule_set", r.RuleSet());
      PutMember(w, "outbound", r.Outbound().String());
      w.EndObject();
    }
    w.EndArray();
  }
  PutMember(w, "final", config.FinalAction().String());
  w.EndObject();
}

// The agents' shared form (common::dto::ToJSON) writes the kernel version
// and host name even when empty and leaves a zero time out; the node view
// does the reverse. A whole number is written as an integer ("100", not
// "100.0"), as browsers expect.
template <typename W>
void WriteNodeStatus(W& w, const common::dto::SystemStatus& status) {
  w.BeginObject();
  for (const common::dto::MetricField& f : common::dto::MetricFields()) {
    // Each table entry holds a pointer to a SystemStatus member in a variant. visit calls the
    // lambda with the actual pointer type, and if constexpr compiles only the branch for that
    // member's type; a type not named here falls to the last branch and must be accepted by Int.
    std::visit(
        [&](auto member) {
          const auto& v = status.*member;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            // Strings marked omit_empty, and the two keys named here, are left out when empty;
            // other strings are written as "". The return leaves only the lambda, so the loop goes
            // on with the next field.
            const bool always = !f.omit_empty && f.key != "kernel_version" && f.key != "hostname";
            if (!always && v.empty()) return;
            w.Key(f.key);
            w.String(v);
          } else if constexpr (std::is_same_v<V, double>) {
            w.Key(f.key);
            // The bound keeps the cast defined, since int64 ends near 9.22e18: 100.0 goes out as
            // 100, 12.5 stays a double, and a whole 1e19 takes the Double path too.
            if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18) {
              w.Int(static_cast<std::int64_t>(v));
            } else {
              w.Double(v);
            }
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            w.Key(f.key);
            w.Uint(v);
          } else {
            w.Key(f.key);
            w.Int(v);
          }
        },
        f.member);
  }
  w.Key("updated_at");
  w.Int(status.UpdatedAt);
  w.EndObject();
}

// The members both views begin with.
template <typename W>
void PutNodeHead(W& j, const domain::node::Node& n) {
  PutMember(j, "id", n.SID());
  PutMember(j, "name", n.Name());
  PutMember(j, "server_address", n.ServerAddress());
  j.Key("agent_port");
  j.Uint(n.AgentPort());
  // Appears only when set on the node. No fallback is applied here, whereas ToOutboundDTO uses the
  // effective address and port.
  if (n.SubscriptionPort()) {
    j.Key("subscription_port");
    j.Uint(*n.SubscriptionPort());
  }
  PutMember(j, "protocol", n.Protocol().String());
}

template <typename W>
void WriteNode(W& j, const NodeDTO& dto) {
  // Dereferenced without a test, so Node must not be null. ToNodeDTO ensures this by returning
  // nullopt for a null node; a DTO filled by hand has to keep to it.
  const domain::node::Node& n = *dto.Node;
  j.BeginObject();
  PutNodeHead(j, n);
  PutMember(j, "encryption_method", n.EncryptionConfig().Method());
  if (const auto& plugin = n.PluginConfig()) {
    PutUnlessEmpty(j, "plugin", plugin->Plugin());
    if (!plugin->Opts().empty()) {
      j.Key("plugin_opts");
      j.BeginObject();
      for (const auto& [k, v] : plugin->Opts()) PutMember(j, k.c_str(), v);  // std::map: ascending byte order
      j.EndObject();
    }
  }
  PutMember(j, "status", n.Status().String());
  const auto metadata = n.Metadata();
  PutUnlessEmpty(j, "region", metadata.Region());
  PutUnlessEmpty(j, "tags", metadata.Tags());
  j.Key("sort_order");
  j.Int(n.SortOrder());
  j.Key("mute_notification");
  j.Bool(n.MuteNotification());
  PutTrojan(j, n);
  if (n.MaintenanceReason()) PutMember(j, "maintenance_reason", *n.MaintenanceReason());
  PutOtherProtocols(j, n);
  j.Key("is_online");
  j.Bool(dto.IsOnline);
  if (n.LastSeenAt()) PutMember(j, "last_seen_at", FormatRFC3339(*n.LastSeenAt()));
  PutUnlessEmpty(j, "agent_version", dto.AgentVersion);
  PutUnlessEmpty(j, "platform", dto.Platform);
  PutUnlessEmpty(j, "arch", dto.Arch);
  j.Key("has_update");
  j.Bool(dto.HasUpdate);
  PutUnlessEmpty(j, "group_ids", dto.GroupIDs);
  j.Key("version");
  j.Int(n.Version());
  PutMember(j, "created_at", FormatRFC3339(n.CreatedAt()));
  PutMember(j, "updated_at", FormatRFC3339(n.UpdatedAt()));
  // An absent status, owner or route leaves its key out rather than writing null.
  if (dto.SystemStatus) {
    j.Key("system_status");
    WriteNodeStatus(j, *dto.SystemStatus);
  }
  if (dto.Owner) {
    j.Key("owner");
    j.BeginObject();
    PutMember(j, "id", dto.Owner->ID);
    PutMember(j, "email", dto.Owner->Email);
    PutMember(j, "name", dto.Owner->Name);
    j.EndObject();
  }
  if (const auto& route = n.RouteConfig()) {
    j.Key("route");
    WriteRoute(j, *route);
  }
  j.EndObject();
}

template <typename W>
void WriteUserNode(W& j, const UserNodeDTO& dto) {
  // Needs a non-null Node as well. This view has no plugin, region, tags, agent details, owner or
  // route. A member added to WriteNode does not show up here by itself, but one added to
  // PutNodeHead or the protocol functions shows up in both views.
  const domain::node::Node& n = *dto.Node;
  j.BeginObject();
  PutNodeHead(j, n);
  PutUnlessEmpty(j, "encryption_method", n.EncryptionConfig().Method());
  PutMember(j, "status", n.Status().String());
  j.Key("is_online");
  j.Bool(dto.IsOnline);
  if (n.LastSeenAt()) PutMember(j, "last_seen_at", FormatRFC3339(*n.LastSeenAt()));
  PutTrojan(j, n);
  PutOtherProtocols(j, n);
  PutMember(j, "created_at", FormatRFC3339(n.CreatedAt()));
  PutMember(j, "updated_at", FormatRFC3339(n.UpdatedAt()));
  j.EndObject();
}

template <typename F>
ordered_json Built(F&& write) {
  // write must close every object it opens before it returns, since Take collects the result right
  // after.
  shared::utils::JSONBuilder b;
  write(b);
  return b.Take();
}

std::vector<std::string> StringList(const nlohmann::json& rule, const char* key) {
  std::vector<std::string> out;
  // A missing key and null both give an empty list. contains comes first because operator[] on a
  // const json requires the key to exist. A single element that is not a string rejects the whole
  // list.
  if (!rule.contains(key) || rule[key].is_null()) return out;
  const auto& v = rule[key];
  if (!v.is_array()) throw shared::errors::Error(std::string(key) + " must be a list of strings");
  for (const auto& e : v) {
    if (!e.is_string()) throw shared::errors::Error(std::string(key) + " must be a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// key names the member in shape errors and what names it in range errors: "source_port must be a
// list of numbers", but "invalid source port number: 0 (must be 1-65535)".
vo::PortList PortList(const nlohmann::json& rule, const char* key, const char* what) {
  vo::PortList out;
  if (!rule.contains(key) || rule[key].is_null()) return out;
  const auto& v = rule[key];
  if (!v.is_array()) throw shared::errors::Error(std::string(key) + " must be a list of numbers");
  for (const auto& e : v) {
    // True for signed and unsigned integers alike; 80.0 is refused because it is stored as
    // floating point.
    if (!e.is_number_integer()) throw shared::errors::Error(std::string(key) + " must be a list of numbers");
    // Parsed non-negative integers are stored unsigned. Subtracting 1 lets one comparison cover
    // both ends: 65535 gives 65534 and passes, 65536 gives 65535 and fails, and 0 wraps to the
    // largest 64-bit value and fails.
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
  // A missing outbound arrives as an empty string and is left to ParseOutboundType to judge. The
  // result is dropped; the call serves to fail with this prefix before a rule is made.
  shared::errors::WrapErrors("invalid outbound type", [&] { vo::ParseOutboundType(outbound); });
  vo::RouteRule rule = vo::NewRouteRule(outbound);
  // with points to a RouteRule setter, which is skipped for an empty list, so "domain": [] means
  // the same as no domain at all. StringList still runs first, so a badly shaped value fails.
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
    // Neither 1 nor "true" is accepted in place of a boolean, and false means the same as leaving
    // the key out.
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

// Fills what the node itself can tell: the online state and the agent details, with an unset
// detail becoming "". Group IDs, system status, owner and the update flag are not set here.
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
  // An upper bound: null entries are dropped, so positions in the result need not match those in
  // nodes. One now serves the whole list, so every node is judged at the same moment.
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

ordered_json ToJSON(const NodeDTO& dto) {
  return Built([&](auto& w) { WriteNode(w, dto); });
}

ordered_json ToJSON(const UserNodeDTO& dto) {
  return Built([&](auto& w) { WriteUserNode(w, dto); });
}

// Runs the same WriteNode as ToJSON but writes text into the caller's string, with no JSON value
// built in between.
void AppendJSON(std::string& out, const NodeDTO& dto) {
  shared::utils::JSONWriter w(out);
  WriteNode(w, dto);
}

void AppendJSON(std::string& out, const UserNodeDTO& dto) {
  shared::utils::JSONWriter w(out);
  WriteUserNode(w, dto);
}

vo::RouteConfig RouteConfigFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) throw shared::errors::Error("route must be an object");
  std::string final_action = TextOf(value, "final");
  // Missing, null and "" all end up here and mean "direct", the default FromRouteConfigDTO uses
  // too.
  if (final_action.empty()) final_action = "direct";
  shared::errors::WrapErrors("invalid final action", [&] { vo::ParseOutboundType(final_action); });
  auto config =
      shared::errors::WrapErrors("failed to create route config", [&] { return vo::NewRouteConfig(final_action); });
  // Rules are optional: a missing key, null or an empty list gives a route with just its final
  // action.
  if (value.contains("rules") && !value["rules"].is_null()) {
    const auto& rules = value["rules"];
    if (!rules.is_array()) throw shared::errors::Error("rules must be a list");
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // The index counts from 0 and goes in front of the inner message: "port": 80 in the first
      // rule gives "invalid rule at index 0: port must be a list of numbers". The first failing
      // rule ends the read, and no partial route is returned.
      const auto rule = shared::errors::WrapErrors("invalid rule at index " + std::to_string(i),
                                                   [&] { return RuleFromJSON(rules[i]); });
      shared::errors::WrapErrors("failed to add rule at index " + std::to_string(i), [&] { config.AddRule(rule); });
    }
  }
  return config;
}

}  // namespace tavok::application::node::dto
