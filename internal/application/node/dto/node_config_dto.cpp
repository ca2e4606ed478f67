/*
 * Builds the configuration a node agent receives, together with outbound entries for the nodes its
 * routing refers to, and turns both into JSON in insertion order. ToNodeConfigResponse branches on
 * the node's protocol, then adds the route through ToRouteConfigDTO and the referenced nodes
 * through ToOutboundDTOs; the ToJSON overloads nest the same way. FromRouteConfigDTO runs the
 * route conversion backwards and validates as it goes. No state is kept between calls. A new
 * protocol field has to be carried through the record, the protocol branch and the matching
 * ToJSON, or it does not reach the agent.
 */
#include "internal/application/node/dto/node_config_dto.hpp"

#include <nlohmann/json.hpp>

#include "internal/domain/node/server_credentials.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::node {

namespace {

namespace vo = domain::node::valueobjects;
using nlohmann::ordered_json;
using shared::errors::Error;

bool IsOneOf(const std::string& v, std::initializer_list<const char*> options) {
  for (const char* o : options) {
    if (v == o) return true;
  }
  return false;
}

// An empty string counts as unset and its key is left out, so a reader can't tell a value set to
// empty from one that was not set. Keys that must appear even when empty are assigned directly in
// ToJSON.
void PutString(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void PutList(ordered_json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

// Serves both WebSocket and HTTP outbounds. The host travels as a "Host" request header; an empty
// host adds none, which leaves Headers empty and drops the "headers" key in ToJSON. The result
// always holds a value; it is optional only to match OutboundDTO::Transport.
std::optional<OutboundTransportDTO> Transport(const std::string& type, const std::string& path,
                                              const std::string& host) {
  OutboundTransportDTO t;
  t.Type = type;
  t.Path = path;
  if (!host.empty()) t.Headers["Host"] = host;
  return t;
}

// The transport part of the record: host and path for the transports that
// carry them, the service name for gRPC.
void FillTransport(NodeConfigResponse& r, const std::string& type, std::initializer_list<const char*> with_host_path,
                   const std::string& host, const std::string& path, const std::string& service_name) {
  // The type is recorded even when neither branch matches, so "tcp" gives a protocol name and
  // nothing more. The list differs by caller: "h2" carries host and path for VLESS, "http" does
  // for VMess.
  r.TransportProtocol = type;
  if (IsOneOf(type, with_host_path)) {
    r.Host = host;
    r.Path = path;
  } else if (type == "grpc") {
    r.ServiceName = service_name;
  }
}

// The TLS part every protocol but Shadowsocks carries.
template <typename Config>
void FillTLS(NodeConfigResponse& r, const Config& c) {
  // Config can be any type with SNI() and AllowInsecure(), so the protocol settings need no common
  // base class.
  r.SNI = c.SNI();
  r.AllowInsecure = c.AllowInsecure();
}

// Without arguments it gives TLS switched on, no server name and Insecure false, which is what a
// Trojan outbound keeps when the node has no Trojan settings.
OutboundTLSDTO EnabledTLS(const std::string& server_name = {}, bool insecure = false) {
  OutboundTLSDTO t;
  t.Enabled = true;
  t.ServerName = server_name;
  t.Insecure = insecure;
  return t;
}

std::optional<OutboundTransportDTO> GRPC(const std::string& service_name) {
  OutboundTransportDTO t;
  t.Type = "grpc";
  t.ServiceName = service_name;
  return t;
}

}  // namespace

// Fills the fields the protocols share, then lets one branch overwrite the rest. Outside the
// Shadowsocks branch the settings object is tested first, so a node without it keeps defaults such
// as "tcp" and an empty SNI instead of failing. The node is only read during the call; the result
// holds its own strings.
std::optional<NodeConfigResponse> ToNodeConfigResponse(const domain::node::Node* node,
                                                       const std::vector<domain::node::NodePtr>& referenced,
                                                       const ServerPasswordFunc& password,
                                                       const domain::node::NodeServerCredentials& credentials) {
  if (node == nullptr) return std::nullopt;
  NodeConfigResponse r;
  r.NodeID = node->SID();
  r.Protocol = node->Protocol().String();
  // The configured address, else the reported public IPv4; never the IPv6.
  r.ServerHost = node->EffectiveServerAddress();
  // The agent's own port. ToOutboundDTO takes EffectiveSubscriptionPort instead, because there the
  // node is something other nodes connect to.
  r.ServerPort = node->AgentPort();
  r.TransportProtocol = "tcp";

  const vo::Protocol& p = node->Protocol();
  if (p.IsShadowsocks()) {
    const std::string& method = node->EncryptionConfig().Method();
    r.EncryptionMethod = method;
    // The inputs are the token hash and the method, so the key can change when either does. An
    // empty result leaves "server_key" out of the JSON.
    r.ServerKey = credentials.GenerateSS2022ServerKey(node->TokenHash(), method);
    const auto& plugin = node->PluginConfig();
    if (plugin) {
      r.Plugin = plugin->Plugin();
      if (!plugin->Opts().empty()) r.PluginOpts = plugin->ToPluginOpts();
    }
    // simple-obfs goes by its client's name ("obfs-local") or its own in the
    // links; either is the obfs plugin here.
    if (plugin && IsOneOf(plugin->Plugin(), {"v2ray-plugin", "obfs", "obfs-local", "simple-obfs"})) {
      // The transport is read out of the plugin options: mode=websocket, host=cdn and path=/ray
      // give "ws", "cdn" and "/ray". Another mode, or none, keeps "tcp", while host and path are
      // still copied.
      const auto& opts = plugin->Opts();
      if (auto it = opts.find("mode"); it != opts.end() && it->second == "websocket") r.TransportProtocol = "ws";
      if (auto it = opts.find("host"); it != opts.end()) r.Host = it->second;
      if (auto it = opts.find("path"); it != opts.end()) r.Path = it->second;
    }
  } else if (p.IsTrojan()) {
    if (const auto& c = node->TrojanConfig()) {
      // Trojan's host does double duty: for "ws" it fills Host, for "grpc" the same value goes out
      // as ServiceName. ToOutboundDTO makes the same choice, and the two have to stay in step for
      // both ends to use one name.
      FillTransport(r, c->TransportProtocol(), {"ws"}, c->Host(), c->Path(), c->Host());
      FillTLS(r, *c);
    }
  } else if (p.IsVLESS()) {
    if (const auto& c = node->VLESSConfig()) {
      FillTransport(r, c->TransportType(), {"ws", "h2"}, c->Host(), c->Path(), c->ServiceName());
      FillTLS(r, *c);
      r.VLESSFlow = c->Flow();
      r.VLESSSecurity = c->Security();
      r.VLESSFingerprint = c->Fingerprint();
      r.VLESSRealityPublicKey = c->PublicKey();
      r.VLESSRealityShortID = c->ShortID();
      r.VLESSRealitySpiderX = c->SpiderX();
    }
  } else if (p.IsVMess()) {
    if (const auto& c = node->VMessConfig()) {
      FillTransport(r, c->TransportType(), {"ws", "http"}, c->Host(), c->Path(), c->ServiceName());
      FillTLS(r, *c);
      r.VMessAlterID = c->AlterID();
      r.VMessSecurity = c->Security();
      r.VMessTLS = c->TLS();
    }
  } else if (p.IsHysteria2()) {
    if (const auto& c = node->Hysteria2Config()) {
      // Hysteria2 and TUIC run over QUIC, so there is no transport to choose and a fixed value
      // replaces the "tcp" default.
      r.TransportProtocol = "quic";
      FillTLS(r, *c);
      r.Hysteria2CongestionControl = c->CongestionControl();
      r.Hysteria2Obfs = c->Obfs();
      r.Hysteria2ObfsPassword = c->ObfsPassword();
      r.Hysteria2UpMbps = c->UpMbps();
      r.Hysteria2DownMbps = c->DownMbps();
      r.Hysteria2Fingerprint = c->Fingerprint();
    }
  } else if (p.IsTUIC()) {
    if (const auto& c = node->TUICConfig()) {
      r.TransportProtocol = "quic";
      FillTLS(r, *c);
      r.TUICCongestionControl = c->CongestionControl();
      r.TUICUDPRelayMode = c->UDPRelayMode();
      r.TUICALPN = c->ALPN();
      r.TUICDisableSNI = c->DisableSNI();
    }
  }

  // Done for every protocol, outside the branches. A node without a route gives an empty optional,
  // and ToJSON then leaves "route" out.
  r.Route = ToRouteConfigDTO(node->RouteConfig());
  if (!referenced.empty()) r.Outbounds = ToOutboundDTOs(referenced, password);
  return r;
}

// Keeps the order of nodes and skips null entries, so the result can be shorter than the input.
// Calling an empty std::function would throw std::bad_function_call, hence the test on password
// before it is used.
std::vector<OutboundDTO> ToOutboundDTOs(const std::vector<domain::node::NodePtr>& nodes,
                                        const ServerPasswordFunc& password) {
  std::vector<OutboundDTO> out;
  for (const auto& n : nodes) {
    if (!n) continue;
    if (auto o = ToOutboundDTO(n.get(), password ? password(*n) : std::string())) out.push_back(std::move(*o));
  }
  return out;
}

// Describes the node as a client connects to it. server_password lands where the protocol keeps
// its credential: Password for Shadowsocks, Trojan and Hysteria2, UUID for VLESS, VMess and TUIC.
std::optional<OutboundDTO> ToOutboundDTO(const domain::node::Node* node, const std::string& server_password) {
  if (node == nullptr) return std::nullopt;
  OutboundDTO o;
  o.Type = node->Protocol().String();
  o.Tag = node->SID();
  o.Server = node->EffectiveServerAddress();
  o.ServerPort = node->EffectiveSubscriptionPort();

  const vo::Protocol& p = node->Protocol();
  if (p.IsShadowsocks()) {
    o.Method = node->EncryptionConfig().Method();
    o.Password = server_password;
    if (const auto& plugin = node->PluginConfig()) {
      o.Plugin = plugin->Plugin();
      if (!plugin->Opts().empty()) o.PluginOpts = plugin->ToPluginOpts();
    }
  } else if (p.IsTrojan()) {
    o.Password = server_password;
    OutboundTLSDTO tls = EnabledTLS();
    if (const auto& c = node->TrojanConfig()) {
      tls.ServerName = c->SNI();
      tls.Insecure = c->AllowInsecure();
      if (c->TransportProtocol() == "ws") o.Transport = Transport("ws", c->Path(), c->Host());
      if (c->TransportProtocol() == "grpc") o.Transport = GRPC(c->Host());
    }
    o.TLS = tls;
  } else if (p.IsVLESS()) {
    o.UUID = server_password;
    if (const auto& c = node->VLESSConfig()) {
      o.Flow = c->Flow();
      // Security picks one of three results: "reality" gives TLS plus the Reality block, "tls"
      // gives plain TLS, and anything else leaves TLS unset, so the "tls" key is missing from the
      // JSON. AllowInsecure is passed on for "tls" only.
      if (c->Security() == "reality") {
        o.TLS = EnabledTLS(c->SNI());
        o.TLS->Reality = OutboundRealityDTO{true, c->PublicKey(), c->ShortID()};
      } else if (c->Security() == "tls") {
        o.TLS = EnabledTLS(c->SNI(), c->AllowInsecure());
      }
      if (c->TransportType() == "grpc") o.Transport = GRPC(c->ServiceName());
      // HTTP/2 is named "http" in an outbound, while ToNodeConfigResponse sends the same node's
      // transport as "h2". A type that matches none of these three tests, such as "tcp", leaves
      // Transport unset.
      if (c->TransportType() == "h2") o.Transport = Transport("http", c->Path(), c->Host());
      if (c->TransportType() == "ws") o.Transport = Transport("ws", c->Path(), c->Host());
    }
  } else if (p.IsVMess()) {
    o.UUID = server_password;
    if (const auto& c = node->VMessConfig()) {
      o.AlterID = c->AlterID();
      o.Security = c->Security();
      // For VMess, TLS is a switch of its own; Security holds the cipher, unlike VLESS, where the
      // getter of that name selects TLS or Reality.
      if (c->TLS()) o.TLS = EnabledTLS(c->SNI(), c->AllowInsecure());
      if (c->TransportType() == "ws") o.Transport = Transport("ws", c->Path(), c->Host());
      if (c->TransportType() == "grpc") o.Transport = GRPC(c->ServiceName());
      if (c->TransportType() == "http") o.Transport = Transport("http", c->Path(), c->Host());
    }
  } else if (p.IsHysteria2()) {
    o.Password = server_password;
    if (const auto& c = node->Hysteria2Config()) {
      o.Obfs = c->Obfs();
      o.ObfsPassword = c->ObfsPassword();
      o.UpMbps = c->UpMbps();
      o.DownMbps = c->DownMbps();
      o.TLS = EnabledTLS(c->SNI(), c->AllowInsecure());
    }
  } else if (p.IsTUIC()) {
    o.UUID = server_password;
    if (const auto& c = node->TUICConfig()) {
      // TUIC takes two credentials: server_password is the UUID, and the password comes from the
      // node's settings, so it stays empty when there are none.
      o.Password = c->Password();
      o.CongestionControl = c->CongestionControl();
      o.UDPRelayMode = c->UDPRelayMode();
      OutboundTLSDTO tls = EnabledTLS(c->SNI(), c->AllowInsecure());
      tls.DisableSNI = c->DisableSNI();
      // The getter returns one string while the record holds a list, so "h3" becomes ["h3"]; the
      // value is not split at commas. An empty one must not be wrapped, or ToJSON would write
      // [""].
      if (!c->ALPN().empty()) tls.ALPN = {c->ALPN()};
      o.TLS = tls;
    }
  }
  return o;
}

std::optional<RouteConfigDTO> ToRouteConfigDTO(const std::optional<vo::RouteConfig>& config) {
  if (!config) return std::nullopt;
  RouteConfigDTO out;
  for (const auto& rule : config->Rules()) out.Rules.push_back(ToRouteRuleDTO(rule));
  out.Final = config->FinalAction().String();
  return out;
}

RouteRuleDTO ToRouteRuleDTO(const vo::RouteRule& rule) {
  RouteRuleDTO d;
  d.Domain = rule.Domain();
  d.DomainSuffix = rule.DomainSuffix();
  d.DomainKeyword = rule.DomainKeyword();
  d.DomainRegex = rule.DomainRegex();
  d.IPCIDR = rule.IPCIDR();
  d.SourceIPCIDR = rule.SourceIPCIDR();
  d.IPIsPrivate = rule.IPIsPrivate();
  d.GeoIP = rule.GeoIP();
  d.GeoSite = rule.GeoSite();
  // The record holds 64-bit numbers, so assign converts element by element. The width lets
  // FromRouteRuleDTO see and refuse an input such as 65536, which 16 bits would turn into 0.
  d.Port.assign(rule.Port().begin(), rule.Port().end());
  d.SourcePort.assign(rule.SourcePort().begin(), rule.SourcePort().end());
  d.Protocol = rule.Protocol();
  d.Network = rule.Network();
  d.RuleSet = rule.RuleSet();
  d.Outbound = rule.Outbound().String();
  return d;
}

std::optional<vo::RouteConfig> FromRouteConfigDTO(const std::optional<RouteConfigDTO>& dto) {
  if (!dto) return std::nullopt;
  const std::string final_action = dto->Final.empty() ? "direct" : dto->Final;
  // The parsed value is dropped; the call is there for its exception. Checking first makes a bad
  // action come out as "invalid final action" rather than "failed to create route config".
  shared::errors::WrapErrors("invalid final action", [&] { vo::ParseOutboundType(final_action); });
  auto config =
      shared::errors::WrapErrors("failed to create route config", [&] { return vo::NewRouteConfig(final_action); });
  // Converting and adding are wrapped apart so that the message tells which step failed. Indexes
  // count from 0 and the first failure ends the conversion: port 70000 in the third rule gives
  // "invalid rule at index 2: invalid port number: 70000 (must be 1-65535)".
  for (std::size_t i = 0; i < dto->Rules.size(); ++i) {
    const auto rule = shared::errors::WrapErrors("invalid rule at index " + std::to_string(i),
                                                 [&] { return FromRouteRuleDTO(dto->Rules[i]); });
    shared::errors::WrapErrors("failed to add rule at index " + std::to_string(i), [&] { config.AddRule(rule); });
  }
  return config;
}

vo::RouteRule FromRouteRuleDTO(const RouteRuleDTO& dto) {
  shared::errors::WrapErrors("invalid outbound type", [&] { vo::ParseOutboundType(dto.Outbound); });
  vo::RouteRule rule = vo::NewRouteRule(dto.Outbound);
  // Setters are called just for filled fields, since an empty list means the condition is absent.
  // A new condition needs a line here, in ToRouteRuleDTO and in ToJSON, else it is lost on the
  // way.
  if (!dto.Domain.empty()) rule.WithDomain(dto.Domain);
  if (!dto.DomainSuffix.empty()) rule.WithDomainSuffix(dto.DomainSuffix);
  if (!dto.DomainKeyword.empty()) rule.WithDomainKeyword(dto.DomainKeyword);
  if (!dto.DomainRegex.empty()) rule.WithDomainRegex(dto.DomainRegex);
  if (!dto.IPCIDR.empty()) rule.WithIPCIDR(dto.IPCIDR);
  if (!dto.SourceIPCIDR.empty()) rule.WithSourceIPCIDR(dto.SourceIPCIDR);
  if (dto.IPIsPrivate) rule.WithIPIsPrivate(true);
  if (!dto.GeoIP.empty()) rule.WithGeoIP(dto.GeoIP);
  if (!dto.GeoSite.empty()) rule.WithGeoSite(dto.GeoSite);
  if (!dto.Protocol.empty()) rule.WithProtocol(dto.Protocol);
  if (!dto.Network.empty()) rule.WithNetwork(dto.Network);
  if (!dto.RuleSet.empty()) rule.WithRuleSet(dto.RuleSet);
  // The range is tested before narrowing to 16 bits; without that, 65616 would become 80 and the
  // rule would match a different port.
  const auto ports = [](const std::vector<std::int64_t>& in, const char* what) {
    vo::PortList out;
    for (std::int64_t p : in) {
      if (p < 1 || p > 65535) {
        throw Error(std::string("invalid ") + what + " number: " + std::to_string(p) + " (must be 1-65535)");
      }
      out.push_back(static_cast<std::uint16_t>(p));
    }
    return out;
  };
  if (!dto.Port.empty()) rule.WithPort(ports(dto.Port, "port"));
  if (!dto.SourcePort.empty()) rule.WithSourcePort(ports(dto.SourcePort, "source port"));
  return rule;
}

ordered_json ToJSON(const RouteRuleDTO& r) {
  ordered_json j = ordered_json::object();
  PutList(j, "domain", r.Domain);
  PutList(j, "domain_suffix", r.DomainSuffix);
  PutList(j, "domain_keyword", r.DomainKeyword);
  PutList(j, "domain_regex", r.DomainRegex);
  PutList(j, "ip_cidr", r.IPCIDR);
  PutList(j, "source_ip_cidr", r.SourceIPCIDR);
  if (r.IPIsPrivate) j["ip_is_private"] = true;
  PutList(j, "geoip", r.GeoIP);
  PutList(j, "geosite", r.GeoSite);
  PutList(j, "port", r.Port);
  PutList(j, "source_port", r.SourcePort);
  PutList(j, "protocol", r.Protocol);
  PutList(j, "network", r.Network);
  PutList(j, "rule_set", r.RuleSet);
  // Assigned directly, so the key is present even for an empty string, unlike the conditions
  // above. "final" in the route below follows the same rule.
  j["outbound"] = r.Outbound;
  return j;
}

ordered_json ToJSON(const RouteConfigDTO& r) {
  ordered_json j = ordered_json::object();
  if (!r.Rules.empty()) {
    ordered_json rules = ordered_json::array();
    for (const auto& rule : r.Rules) rules.push_back(ToJSON(rule));
    j["rules"] = std::move(rules);
  }
  j["final"] = r.Final;
  return j;
}

ordered_json ToJSON(const OutboundDTO& o) {
  ordered_json j = ordered_json::object();
  j["type"] = o.Type;
  j["tag"] = o.Tag;
  j["server"] = o.Server;
  j["server_port"] = o.ServerPort;
  PutString(j, "method", o.Method);
  PutString(j, "password", o.Password);
  PutString(j, "plugin", o.Plugin);
  PutString(j, "plugin_opts", o.PluginOpts);
  PutString(j, "uuid", o.UUID);
  // Each nested object is filled locally and then moved in, so its key takes its place in the
  // order at the assignment.
  if (o.TLS) {
    ordered_json tls = ordered_json::object();
    tls["enabled"] = o.TLS->Enabled;
    PutString(tls, "server_name", o.TLS->ServerName);
    if (o.TLS->Insecure) tls["insecure"] = true;
    if (o.TLS->DisableSNI) tls["disable_sni"] = true;
    PutList(tls, "alpn", o.TLS->ALPN);
    if (o.TLS->Reality) {
      ordered_json reality = ordered_json::object();
      reality["enabled"] = o.TLS->Reality->Enabled;
      PutString(reality, "public_key", o.TLS->Reality->PublicKey);
      PutString(reality, "short_id", o.TLS->Reality->ShortID);
      tls["reality"] = std::move(reality);
    }
    j["tls"] = std::move(tls);
  }
  if (o.Transport) {
    ordered_json t = ordered_json::object();
    t["type"] = o.Transport->Type;
    PutString(t, "path", o.Transport->Path);
    if (!o.Transport->Headers.empty()) t["headers"] = o.Transport->Headers;
    PutString(t, "service_name", o.Transport->ServiceName);
    j["transport"] = std::move(t);
  }
  PutString(j, "flow", o.Flow);
  // Zero counts as unset here, while an up or down limit of 0 is written whenever its optional
  // holds a value.
  if (o.AlterID != 0) j["alter_id"] = o.AlterID;
  PutString(j, "security", o.Security);
  PutString(j, "obfs", o.Obfs);
  PutString(j, "obfs_password", o.ObfsPassword);
  if (o.UpMbps) j["up_mbps"] = *o.UpMbps;
  if (o.DownMbps) j["down_mbps"] = *o.DownMbps;
  PutString(j, "congestion_control", o.CongestionControl);
  PutString(j, "udp_relay_mode", o.UDPRelayMode);
  return j;
}

ordered_json ToJSON(const NodeConfigResponse& r) {
  ordered_json j = ordered_json::object();
  j["node_id"] = r.NodeID;
  j["protocol"] = r.Protocol;
  j["server_host"] = r.ServerHost;
  j["server_port"] = r.ServerPort;
  PutString(j, "encryption_method", r.EncryptionMethod);
  PutString(j, "server_key", r.ServerKey);
  PutString(j, "plugin", r.Plugin);
  PutString(j, "plugin_opts", r.PluginOpts);
  PutString(j, "transport_protocol", r.TransportProtocol);
  PutString(j, "host", r.Host);
  PutString(j, "path", r.Path);
  PutString(j, "service_name", r.ServiceName);
  PutString(j, "sni", r.SNI);
  // These flags and limits are sent even when false or 0, whereas "vmess_tls" and
  // "tuic_disable_sni" appear only when true.
  j["allow_insecure"] = r.AllowInsecure;
  j["enable_vless"] = r.EnableVLESS;
  j["enable_xtls"] = r.EnableXTLS;
  j["speed_limit"] = r.SpeedLimit;
  j["device_limit"] = r.DeviceLimit;
  PutString(j, "rule_list_path", r.RuleListPath);
  if (r.Route) j["route"] = ToJSON(*r.Route);
  if (!r.Outbounds.empty()) {
    ordered_json outbounds = ordered_json::array();
    for (const auto& o : r.Outbounds) outbounds.push_back(ToJSON(o));
    j["outbounds"] = std::move(outbounds);
  }
  PutString(j, "vless_flow", r.VLESSFlow);
  PutString(j, "vless_security", r.VLESSSecurity);
  PutString(j, "vless_fingerprint", r.VLESSFingerprint);
  PutString(j, "vless_reality_public_key", r.VLESSRealityPublicKey);
  PutString(j, "vless_reality_short_id", r.VLESSRealityShortID);
  PutString(j, "vless_reality_spider_x", r.VLESSRealitySpiderX);
  if (r.VMessAlterID != 0) j["vmess_alter_id"] = r.VMessAlterID;
  PutString(j, "vmess_security", r.VMessSecurity);
  if (r.VMessTLS) j["vmess_tls"] = true;
  PutString(j, "hysteria2_congestion_control", r.Hysteria2CongestionControl);
  PutString(j, "hysteria2_obfs", r.Hysteria2Obfs);
  PutString(j, "hysteria2_obfs_password", r.Hysteria2ObfsPassword);
  if (r.Hysteria2UpMbps) j["hysteria2_up_mbps"] = *r.Hysteria2UpMbps;
  if (r.Hysteria2DownMbps) j["hysteria2_down_mbps"] = *r.Hysteria2DownMbps;
  PutString(j, "hysteria2_fingerprint", r.Hysteria2Fingerprint);
  PutString(j, "tuic_congestion_control", r.TUICCongestionControl);
  PutString(j, "tuic_udp_relay_mode", r.TUICUDPRelayMode);
  PutString(j, "tuic_alpn", r.TUICALPN);
  if (r.TUICDisableSNI) j["tuic_disable_sni"] = true;
  return j;
}

}  // namespace tavok::application::node
