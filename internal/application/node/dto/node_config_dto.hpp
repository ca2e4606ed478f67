#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/node/node.hpp"

namespace tavok::domain::node {
class NodeServerCredentials;
}

namespace tavok::application::node {

// A routing rule in its JSON form; every list is left out when empty.
struct RouteRuleDTO {
  std::vector<std::string> Domain;
  std::vector<std::string> DomainSuffix;
  std::vector<std::string> DomainKeyword;
  std::vector<std::string> DomainRegex;
  std::vector<std::string> IPCIDR;
  std::vector<std::string> SourceIPCIDR;
  bool IPIsPrivate = false;
  std::vector<std::string> GeoIP;
  std::vector<std::string> GeoSite;
  std::vector<std::int64_t> Port;
  std::vector<std::int64_t> SourcePort;
  std::vector<std::string> Protocol;
  std::vector<std::string> Network;
  std::vector<std::string> RuleSet;
  std::string Outbound;
};

struct RouteConfigDTO {
  std::vector<RouteRuleDTO> Rules;
  std::string Final;
};

struct OutboundRealityDTO {
  bool Enabled = false;
  std::string PublicKey;
  std::string ShortID;
};

struct OutboundTLSDTO {
  bool Enabled = false;
  std::string ServerName;
  bool Insecure = false;
  bool DisableSNI = false;
  std::vector<std::string> ALPN;
  std::optional<OutboundRealityDTO> Reality;
};

struct OutboundTransportDTO {
  std::string Type;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::string ServiceName;
};

// Another node as the destination of a routing rule.
struct OutboundDTO {
  std::string Type;
  std::string Tag;
  std::string Server;
  std::int64_t ServerPort = 0;
  std::string Method;
  std::string Password;
  std::string Plugin;
  std::string PluginOpts;
  std::string UUID;
  std::optional<OutboundTLSDTO> TLS;
  std::optional<OutboundTransportDTO> Transport;
  std::string Flow;
  std::int64_t AlterID = 0;
  std::string Security;
  std::string Obfs;
  std::string ObfsPassword;
  std::optional<std::int64_t> UpMbps;
  std::optional<std::int64_t> DownMbps;
  std::string CongestionControl;
  std::string UDPRelayMode;
};

// What a node agent needs to run its proxy server.
struct NodeConfigResponse {
  std::string NodeID;
  std::string Protocol;
  std::string ServerHost;
  std::int64_t ServerPort = 0;
  std::string EncryptionMethod;
  std::string ServerKey;
  // The Shadowsocks plugin the links tell clients to run, with its options
  // as "key=value" pairs joined by ";": the agent starts the server side of
  // the same plugin from them.
  std::string Plugin;
  std::string PluginOpts;
  std::string TransportProtocol;
  std::string Host;
  std::string Path;
  std::string ServiceName;
  std::string SNI;
  bool AllowInsecure = false;
  bool EnableVLESS = false;
  bool EnableXTLS = false;
  std::uint64_t SpeedLimit = 0;
  std::int64_t DeviceLimit = 0;
  std::string RuleListPath;
  std::optional<RouteConfigDTO> Route;
  std::vector<OutboundDTO> Outbounds;
  std::string VLESSFlow;
  std::string VLESSSecurity;
  std::string VLESSFingerprint;
  std::string VLESSRealityPublicKey;
  std::string VLESSRealityShortID;
  std::string VLESSRealitySpiderX;
  std::int64_t VMessAlterID = 0;
  std::string VMessSecurity;
  bool VMessTLS = false;
  std::string Hysteria2CongestionControl;
  std::string Hysteria2Obfs;
  std::string Hysteria2ObfsPassword;
  std::optional<std::int64_t> Hysteria2UpMbps;
  std::optional<std::int64_t> Hysteria2DownMbps;
  std::string Hysteria2Fingerprint;
  std::string TUICCongestionControl;
  std::string TUICUDPRelayMode;
  std::string TUICALPN;
  bool TUICDisableSNI = false;
};

// A node's own server password as other nodes use it to reach it; null
// gives every node an empty one.
using ServerPasswordFunc = std::function<std::string(const domain::node::Node&)>;

// Null for a missing node. credentials derives the Shadowsocks 2022 server
// key.
std::optional<NodeConfigResponse> ToNodeConfigResponse(const domain::node::Node* node,
                                                       const std::vector<domain::node::NodePtr>& referenced,
                                                       const ServerPasswordFunc& password,
                                                       const domain::node::NodeServerCredentials& credentials);
std::vector<OutboundDTO> ToOutboundDTOs(const std::vector<domain::node::NodePtr>& nodes,
                                        const ServerPasswordFunc& password);
std::optional<OutboundDTO> ToOutboundDTO(const domain::node::Node* node, const std::string& server_password);
std::optional<RouteConfigDTO> ToRouteConfigDTO(const std::optional<domain::node::valueobjects::RouteConfig>& config);
RouteRuleDTO ToRouteRuleDTO(const domain::node::valueobjects::RouteRule& rule);

// The JSON form back to a validated configuration; nothing for nothing.
// Throws errors::Error: "invalid final action: ...", "invalid rule at index
// <i>: ...", "failed to add rule at index <i>: ...".
std::optional<domain::node::valueobjects::RouteConfig> FromRouteConfigDTO(const std::optional<RouteConfigDTO>& dto);
// Throws "invalid outbound type: ...", "invalid port number: <p> (must be
// 1-65535)", "invalid source port number: <p> (must be 1-65535)".
domain::node::valueobjects::RouteRule FromRouteRuleDTO(const RouteRuleDTO& dto);

// JSON forms, keys in record order, empty values left out as the agent
// protocol has them.
nlohmann::ordered_json ToJSON(const NodeConfigResponse& r);
nlohmann::ordered_json ToJSON(const OutboundDTO& o);
nlohmann::ordered_json ToJSON(const RouteConfigDTO& r);
nlohmann::ordered_json ToJSON(const RouteRuleDTO& r);

}  // namespace tavok::application::node
