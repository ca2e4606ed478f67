/*
 * Creates nodes in two ways, one with an open address scope and the other for a single user, and
 * turns each result into JSON. Both take a command through the same path: CheckNewNode refuses bad
 * settings, a taken name or a taken address, then BuildParams turns the command into domain
 * parameters with defaults filled in. The domain node is built from those, handed to the
 * repository, and only then read back for the result. Refusals are exceptions, so the first failed
 * check ends the call before the repository's Create is reached. The validators let empty optional
 * fields pass because BuildParams supplies their defaults later; the two must stay in step.
 */
#include "internal/application/node/usecases/create_node_use_cases.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/node_rules.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::node {

namespace {

namespace errors = shared::errors;
namespace vo = domain::node::valueobjects;
using nlohmann::ordered_json;

// Exact, case-sensitive match: "WS" does not match "ws". The empty string is in none of the lists
// used here, so callers that allow an absent value test for empty first.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (v == value) return true;
  }
  return false;
}

// Throws, so a validator stops at its first failed check, and the order of checks decides which
// message a client sees when several fields are wrong.
void Refuse(const char* message) { throw errors::NewValidationError(message); }

// Checks combinations as well as single values. An empty transport or security passes here and
// becomes "tcp" or "tls" in BuildParams, so the reality checks apply only when "reality" is given
// explicitly.
void ValidateVLESS(const ProtocolSettings& s) {
  const auto& t = s.VLESSTransportType;
  if (!t.empty() && !OneOf(t, {"tcp", "ws", "grpc", "h2"})) {
    Refuse("invalid VLESS transport type (must be tcp, ws, grpc, or h2)");
  }
  if (!s.VLESSSecurity.empty() && !OneOf(s.VLESSSecurity, {"none", "tls", "reality"})) {
    Refuse("invalid VLESS security type (must be none, tls, or reality)");
  }
  if (!s.VLESSFlow.empty() && s.VLESSFlow != "xtls-rprx-vision") {
    Refuse("invalid VLESS flow (must be empty or xtls-rprx-vision)");
  }
  if (s.VLESSSecurity == "reality" && s.VLESSRealityPublicKey.empty()) {
    Refuse("reality public key is required for VLESS Reality security");
  }
  if (s.VLESSSecurity == "reality" && s.VLESSRealityShortID.empty()) {
    Refuse("reality short ID is required for VLESS Reality security");
  }
  // Both fields are needed for either transport: "h2" with a host but an empty path passes this
  // line and is refused by the next.
  if ((t == "ws" || t == "h2") && s.VLESSHost.empty()) Refuse("host is required for VLESS WebSocket/H2 transport");
  if ((t == "ws" || t == "h2") && s.VLESSPath.empty()) Refuse("path is required for VLESS WebSocket/H2 transport");
  if (t == "grpc" && s.VLESSServiceName.empty()) Refuse("service name is required for VLESS gRPC transport");
}

// Unlike VLESS, a WebSocket transport needs only its path here; an empty host is accepted. The
// "http" transport follows the same rule, and "quic" has no required fields.
void ValidateVMess(const ProtocolSettings& s) {
  const auto& t = s.VMessTransportType;
  if (s.VMessAlterID < 0) Refuse("VMess alterID must be non-negative");
  if (!s.VMessSecurity.empty() &&
      !OneOf(s.VMessSecurity, {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"})) {
    Refuse("invalid VMess security type (must be auto, aes-128-gcm, chacha20-poly1305, none, or zero)");
  }
  if (!t.empty() && !OneOf(t, {"tcp", "ws", "grpc", "http", "quic"})) {
    Refuse("invalid VMess transport type (must be tcp, ws, grpc, http, or quic)");
  }
  if (t == "ws" && s.VMessPath.empty()) Refuse("path is required for VMess WebSocket transport");
  if (t == "http" && s.VMessPath.empty()) Refuse("path is required for VMess HTTP transport");
  if (t == "grpc" && s.VMessServiceName.empty()) Refuse("service name is required for VMess gRPC transport");
}

// An empty congestion control passes and later becomes "bbr". An obfs password given without an
// obfs type is not refused.
void ValidateHysteria2(const ProtocolSettings& s) {
  if (!s.Hysteria2CongestionControl.empty() && !OneOf(s.Hysteria2CongestionControl, {"cubic", "bbr", "new_reno"})) {
    Refuse("invalid Hysteria2 congestion control (must be cubic, bbr, or new_reno)");
  }
  if (!s.Hysteria2Obfs.empty() && s.Hysteria2Obfs != "salamander") {
    Refuse("invalid Hysteria2 obfs type (must be empty or salamander)");
  }
  if (s.Hysteria2Obfs == "salamander" && s.Hysteria2ObfsPassword.empty()) {
    Refuse("obfs password is required for Hysteria2 Salamander obfuscation");
  }
  // The limits are optional: an absent value and 0 both pass, while -1 is refused. The presence
  // test must come before the dereference.
  if (s.Hysteria2UpMbps && *s.Hysteria2UpMbps < 0) Refuse("Hysteria2 up_mbps must be non-negative");
  if (s.Hysteria2DownMbps && *s.Hysteria2DownMbps < 0) Refuse("Hysteria2 down_mbps must be non-negative");
}

// Both fields may be empty; BuildParams then uses "bbr" and "native".
void ValidateTUIC(const ProtocolSettings& s) {
  if (!s.TUICCongestionControl.empty() && !OneOf(s.TUICCongestionControl, {"cubic", "bbr", "new_reno"})) {
    Refuse("invalid TUIC congestion control (must be cubic, bbr, or new_reno)");
  }
  if (!s.TUICUDPRelayMode.empty() && !OneOf(s.TUICUDPRelayMode, {"native", "quic"})) {
    Refuse("invalid TUIC UDP relay mode (must be native or quic)");
  }
}

// The command checks both creations run, in order.
void ValidateSettings(const NodeSettings& cmd) {
  const ProtocolSettings& s = cmd.Settings;
  if (cmd.Name.empty()) Refuse("node name is required");
  if (cmd.AgentPort == 0) Refuse("agent port is required");
  // Clients would be told to connect to port 0.
  if (cmd.SubscriptionPort && *cmd.SubscriptionPort == 0) Refuse("subscription port cannot be zero");
  if (cmd.Protocol.empty()) Refuse("protocol is required");
  // Only presence is tested here. Whether the method is a known one is decided in BuildParams,
  // after the name and address checks.
  if (cmd.Protocol == "shadowsocks" && cmd.Method.empty()) {
    Refuse("encryption method is required for Shadowsocks protocol");
  }
  if (cmd.Protocol == "trojan") {
    const auto& t = s.TransportProtocol;
    if (!t.empty() && !OneOf(t, {"tcp", "ws", "grpc"})) {
      Refuse("invalid transport protocol for Trojan (must be tcp, ws, or grpc)");
    }
    if (t == "ws" && s.Host.empty()) Refuse("host is required for WebSocket transport");
    if (t == "ws" && s.Path.empty()) Refuse("path is required for WebSocket transport");
    // Trojan has no service name field of its own: for gRPC the name travels in Host, which is
    // also where the Clash formatter reads "grpc-service-name" from.
    if (t == "grpc" && s.Host.empty()) Refuse("host (service name) is required for gRPC transport");
  }
  // At most one of these matches. An unknown protocol falls through all of them and is refused by
  // BuildParams.
  if (cmd.Protocol == "vless") ValidateVLESS(s);
  if (cmd.Protocol == "vmess") ValidateVMess(s);
  if (cmd.Protocol == "hysteria2") ValidateHysteria2(s);
  if (cmd.Protocol == "tuic") ValidateTUIC(s);
}

// The refusals both creations run, in order, before anything is built; the
// address as stored. The name is unique over all nodes, the address with
// port within `scope`.
vo::ServerAddress CheckNewNode(const shared::Context& ctx, domain::node::NodeRepository& nodes, const NodeSettings& cmd,
                               const rules::AddressScope& scope) {
  // Runs first because it needs nothing but the command, so malformed input is refused before the
  // checks that take the repository.
  ValidateSettings(cmd);
  rules::CheckNameFree(ctx, nodes, cmd.Name, std::nullopt, /*name_as_details=*/true);
  vo::ServerAddress address = rules::ParseAddress(cmd.ServerAddress);
  // Compares the parsed address, not the raw command text, so the check uses the same value that
  // BuildParams later puts into the node.
  rules::CheckAddressFree(ctx, nodes, address.Value(), cmd.AgentPort, scope,
                          "node with this server address and port already exists");
  return address;
}

// Supplies the defaults for fields the validators allow to be empty: Or("", "tcp") gives "tcp",
// Or("ws", "tcp") gives "ws".
std::string Or(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// Protocol set, cipher, and the one configuration of the node's protocol
// (the others stay absent); the cipher and plugin only for Shadowsocks.
domain::node::NewNodeParams BuildParams(const NodeSettings& cmd, const vo::ServerAddress& address) {
  // Must come before the Protocol value is constructed below. Later branches then compare against
  // a protocol already known to be in the valid set.
  if (!vo::IsOneOf(vo::ValidProtocols(), cmd.Protocol)) {
    throw errors::NewValidationError("unsupported protocol: " + ::tavok::shared::utils::Echo(cmd.Protocol));
  }
  if (cmd.Protocol == "shadowsocks" && !vo::IsOneOf(vo::ValidMethods(), cmd.Method)) {
    throw errors::NewValidationError("encryption method '" + ::tavok::shared::utils::Echo(cmd.Method) +
                                     "' is not compatible with Shadowsocks protocol");
  }
  const ProtocolSettings& s = cmd.Settings;
  domain::node::NewNodeParams p;
  p.Name = cmd.Name;
  p.ServerAddress = address;
  p.AgentPort = cmd.AgentPort;
  p.SubscriptionPort = cmd.SubscriptionPort;
  p.Protocol = vo::Protocol(cmd.Protocol);
  // Returns the error rather than throwing it, unlike Refuse. It is an argument to WrapErrors, so
  // it is built on the successful path too.
  const auto invalid = [](const char* what) { return errors::NewValidationError(std::string(what) + ": %w"); };
  if (cmd.Protocol == "shadowsocks") {
    // Needs no wrapping of its own, since the method was already checked against ValidMethods
    // above.
    p.EncryptionConfig = vo::NewEncryptionConfig(cmd.Method);
    // An absent plugin and an empty plugin name are treated alike: no plugin configuration is set,
    // and any PluginOpts sent along are ignored.
    if (cmd.Plugin && !cmd.Plugin->empty()) {
      p.PluginConfig = errors::WrapErrors(invalid("invalid plugin config"),
                                          [&] { return vo::NewPluginConfig(*cmd.Plugin, cmd.PluginOpts); });
    }
  } else if (cmd.Protocol == "trojan") {
    p.TrojanConfig = errors::WrapErrors(invalid("invalid trojan config"), [&] {
      return vo::NewTrojanConfig("placeholder", Or(s.TransportProtocol, "tcp"), s.Host, s.Path, s.AllowInsecure, s.SNI);
    });
  } else if (cmd.Protocol == "vless") {
    // With the transport and security both empty this builds "tcp" with "tls"; the other fields
    // are passed on as given, empty ones included.
    p.VLESSConfig = errors::WrapErrors(invalid("invalid VLESS config"), [&] {
      return vo::NewVLESSConfig(Or(s.VLESSTransportType, "tcp"), s.VLESSFlow, Or(s.VLESSSecurity, "tls"), s.VLESSSni,
                                s.VLESSFingerprint, s.VLESSAllowInsecure, s.VLESSHost, s.VLESSPath, s.VLESSServiceName,
                                s.VLESSRealityPublicKey, s.VLESSRealityShortID, s.VLESSRealitySpiderX);
    });
  } else if (cmd.Protocol == "vmess") {
    // Empty security becomes "auto" and an empty transport "tcp". TLS is a separate flag here and
    // is not derived from the security value.
    p.VMessConfig = errors::WrapErrors(invalid("invalid VMess config"), [&] {
      return vo::NewVMessConfig(s.VMessAlterID, Or(s.VMessSecurity, "auto"), Or(s.VMessTransportType, "tcp"),
                                s.VMessHost, s.VMessPath, s.VMessServiceName, s.VMessTLS, s.VMessSni,
                                s.VMessAllowInsecure);
    });
  } else if (cmd.Protocol == "hysteria2") {
    p.Hysteria2Config = errors::WrapErrors(invalid("invalid Hysteria2 config"), [&] {
      return vo::NewHysteria2Config("placeholder", Or(s.Hysteria2CongestionControl, "bbr"), s.Hysteria2Obfs,
                                    s.Hysteria2ObfsPassword, s.Hysteria2UpMbps, s.Hysteria2DownMbps, s.Hysteria2Sni,
                                    s.Hysteria2AllowInsecure, s.Hysteria2Fingerprint);
    });
  } else if (cmd.Protocol == "tuic") {
    p.TUICConfig = errors::WrapErrors(invalid("invalid TUIC config"), [&] {
      return vo::NewTUICConfig("placeholder", "placeholder", Or(s.TUICCongestionControl, "bbr"),
                               Or(s.TUICUDPRelayMode, "native"), s.TUICAlpn, s.TUICSni, s.TUICAllowInsecure,
                               s.TUICDisableSNI);
    });
  }
  return p;
}

// An absent port becomes JSON null, so the key is still present: 8443 is written as 8443, no port
// as null.
ordered_json OptionalPort(const std::optional<std::uint16_t>& port) { return port ? ordered_json(*port) : nullptr; }

}  // namespace

// Keys appear in the order listed, because ordered_json keeps insertion order. The object carries
// the full API token, so it should not be written to a log.
ordered_json ToJSON(const CreateNodeResult& r) {
  return ordered_json{{"NodeID", r.NodeID},           {"APIToken", r.APIToken},
                      {"TokenPrefix", r.TokenPrefix}, {"ServerAddress", r.ServerAddress},
                      {"AgentPort", r.AgentPort},     {"SubscriptionPort", OptionalPort(r.SubscriptionPort)},
                      {"Protocol", r.Protocol},       {"Status", r.Status},
                      {"CreatedAt", r.CreatedAt}};
}

// Identifies the node by its SID where the other result uses the numeric ID, and has no token
// prefix. It also carries the full API token.
ordered_json ToJSON(const CreateUserNodeResult& r) {
  return ordered_json{{"NodeSID", r.NodeSID},
                      {"APIToken", r.APIToken},
                      {"ServerAddress", r.ServerAddress},
                      {"AgentPort", r.AgentPort},
                      {"SubscriptionPort", OptionalPort(r.SubscriptionPort)},
                      {"Protocol", r.Protocol},
                      {"Status", r.Status},
                      {"CreatedAt", r.CreatedAt}};
}

// The repository pointer is stored without a check and dereferenced in Execute, so it must not be
// null.
CreateNodeUseCase::CreateNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                     shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), log_(shared::logger::Required(std::move(logger), "CreateNodeUseCase")) {}

CreateNodeResult CreateNodeUseCase::Execute(const shared::Context& ctx, const CreateNodeCommand& cmd) {
  // CheckNewNode is an argument, so it finishes before BuildParams starts: a taken name is
  // reported ahead of an unsupported protocol. The empty scope sets no user.
  domain::node::NewNodeParams params = BuildParams(cmd, CheckNewNode(ctx, *nodes_, cmd, {}));
  params.Metadata = vo::NewNodeMetadata(cmd.Region, cmd.Tags, cmd.Description);
  params.SortOrder = cmd.SortOrder;
  // Parsed first because the reference check works on the parsed route. Both steps precede
  // NewNode, so a refused route leaves nothing stored.
  if (cmd.Route) {
    params.RouteConfig = rules::ParseRoute(*cmd.Route);
    rules::CheckRouteReferences(ctx, *nodes_, *params.RouteConfig, "", std::nullopt, log_);
  }
  auto node =
      errors::WrapErrors("failed to create node", [&] { return domain::node::NewNode(params, shared::id::NewNodeID); });
  // The failure hook logs with the node's name. The ID used below is read only after Create has
  // returned; keep that order.
  errors::WrapErrors(
      "failed to save node", [&] { nodes_->Create(ctx, *node); },
      shared::logger::OnFailure(log_, "failed to persist node", "name", cmd.Name));
  log_->Info("node created successfully", "node_id", node->ID(), "name", node->Name());
  CreateNodeResult r;
  r.NodeID = node->ID();
  r.APIToken = node->GetAPIToken();
  // Derived from r.APIToken, so the token must be assigned first.
  r.TokenPrefix = rules::TokenPrefix(r.APIToken);
  rules::FillNodeSummary(r, *node);
  r.CreatedAt = shared::utils::FormatRFC3339Seconds(node->CreatedAt());
  return r;
}

CreateUserNodeUseCase::CreateUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                             shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), log_(shared::logger::Required(std::move(logger), "CreateUserNodeUseCase")) {}

CreateUserNodeResult CreateUserNodeUseCase::Execute(const shared::Context& ctx, const CreateUserNodeCommand& cmd) {
  // Logged before any validation, so the name is still raw client input and goes through Echo.
  log_->Info("executing create user node use case", "user_id", cmd.UserID, "name",
             ::tavok::shared::utils::Echo(cmd.Name));
  // Must precede the address check, which uses this ID as its scope.
  if (cmd.UserID == 0) throw errors::NewValidationError("user ID is required");
  // The scope narrows only the address check to this user; the name must still be free over all
  // nodes.
  const domain::node::NewNodeParams params =
      BuildParams(cmd, CheckNewNode(ctx, *nodes_, cmd, {.UserID = cmd.UserID, .ExcludeID = std::nullopt}));
  auto node =
      errors::WrapErrors("failed to create node", [&] { return domain::node::NewNode(params, shared::id::NewNodeID); });
  // The owner is set before Create so that it is part of the node being saved.
  node->SetUserID(cmd.UserID);
  // A failed activation does not stop the creation: the error is captured and logged as a warning,
  // and the node is still saved and returned to the caller.
  if (auto failure = errors::Capture([&] { node->Activate(); })) {
    log_->Warn("failed to activate user node", "error", failure);
  }
  errors::WrapErrors(
      "failed to save node", [&] { nodes_->Create(ctx, *node); },
      shared::logger::OnFailure(log_, "failed to persist user node", "user_id", cmd.UserID));
  log_->Info("user node created successfully", "user_id", cmd.UserID, "node_sid", node->SID());
  CreateUserNodeResult r;
  r.NodeSID = node->SID();
  r.APIToken = node->GetAPIToken();
  rules::FillNodeSummary(r, *node);
  r.CreatedAt = shared::utils::FormatRFC3339Seconds(node->CreatedAt());
  return r;
}

}  // namespace tavok::application::node
