/*
 * Builds a message holding a node's current configuration and sends it to that node when it is
 * connected to this process. FullSyncToNode and NotifyConfigChange both go through Push, where
 * they differ only in the log texts and the full_sync flag. Push asks the hub, reads the node and
 * the nodes its route refers to, takes a version number, lets ConfigData choose the form of the
 * record and hands the encoded frame to the hub. A failed load, encoding or send is logged and
 * thrown on, while a failure to read the referenced nodes only leaves them out.
 */
#include "internal/application/nodesync/node_config_sync.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/node/dto/node_config_dto.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/node/server_credentials.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::nodesync {

namespace {

using nlohmann::ordered_json;
using shared::errors::Capture;

// The texts of the two pushes: [0] the full sync, [1] the change notice.
struct PushTexts {
  const char* start;
  const char* offline;
  const char* load_failed;
  const char* refs_failed;
  const char* encode_failed;
  const char* send_failed;
  const char* sent;
};

// The texts are matched to the fields by position, and all seven have one type, so a swapped pair
// would compile and log the wrong words. kChangeTexts keeps the same order.
constexpr PushTexts kFullTexts{
    "performing full config sync to node",   "node offline, skipping full sync",
    "failed to get node for config sync",    "failed to fetch referenced nodes for config sync",
    "failed to marshal config sync message", "failed to send config sync to node",
    "full config sync sent to node"};
constexpr PushTexts kChangeTexts{"notifying node of config change",
                                 "node offline, skipping config change notification",
                                 "failed to get node for config change notification",
                                 "failed to fetch referenced nodes for config change",
                                 "failed to marshal config change message",
                                 "failed to send config change to node",
                                 "config change notification sent to node"};

// Keys go out in the order they are set here, since ordered_json keeps insertion order. An
// optional text that is empty leaves its key out altogether, so a node without a plugin has no
// plugin key rather than an empty one.
ordered_json ShortConfig(const node::NodeConfigResponse& r) {
  ordered_json j = ordered_json::object();
  j["node_id"] = r.NodeID;
  j["protocol"] = r.Protocol;
  j["server_host"] = r.ServerHost;
  j["server_port"] = r.ServerPort;
  if (!r.EncryptionMethod.empty()) j["encryption_method"] = r.EncryptionMethod;
  if (!r.ServerKey.empty()) j["server_key"] = r.ServerKey;
  if (!r.Plugin.empty()) j["plugin"] = r.Plugin;
  if (!r.PluginOpts.empty()) j["plugin_opts"] = r.PluginOpts;
  j["transport_protocol"] = r.TransportProtocol;
  if (!r.Host.empty()) j["host"] = r.Host;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (!r.ServiceName.empty()) j["service_name"] = r.ServiceName;
  if (!r.SNI.empty()) j["sni"] = r.SNI;
  j["allow_insecure"] = r.AllowInsecure;
  if (r.Route) j["route"] = node::ToJSON(*r.Route);
  if (!r.Outbounds.empty()) {
    ordered_json outbounds = ordered_json::array();
    for (const auto& o : r.Outbounds) outbounds.push_back(node::ToJSON(o));
    j["outbounds"] = std::move(outbounds);
  }
  return j;
}

}  // namespace

// Generated from the token hash, and for Shadowsocks from the encryption method too. The
// subscriber sync calls this as well, so both messages name a password made the same way.
std::string NodeServerPassword(const domain::node::NodeServerCredentials& credentials, const domain::node::Node& node) {
  if (node.Protocol().IsShadowsocks()) {
    return credentials.GenerateShadowsocksServerPassword(node.TokenHash(), node.EncryptionConfig().Method());
  }
  if (node.Protocol().IsTrojan()) return credentials.GenerateTrojanServerPassword(node.TokenHash());
  return "";
}

namespace {

// The "config" a node agent is pushed. Shadowsocks and Trojan nodes get the
// short record their agents parse (node_id, protocol, server_host,
// server_port, encryption_method, server_key, plugin and plugin_opts when
// the node has them, transport_protocol, host, path, service_name, sni,
// allow_insecure, route, outbounds); the other
// protocols get the whole record of the REST configuration, so that their
// agents learn their protocol settings too.
ordered_json ConfigData(const domain::node::Node& node, const std::vector<domain::node::NodePtr>& referenced,
                        const domain::node::NodeServerCredentials& credentials) {
  // Gives the conversion a way to work out node passwords through NodeServerPassword; the lambda
  // borrows credentials, so it must not be kept beyond this call.
  const auto record = node::ToNodeConfigResponse(
      &node, referenced, [&credentials](const domain::node::Node& n) { return NodeServerPassword(credentials, n); },
      credentials);
  const bool short_form = node.Protocol().IsShadowsocks() || node.Protocol().IsTrojan();
  return short_form ? ShortConfig(*record) : node::ToJSON(*record);
}

}  // namespace

NodeConfigSyncService::NodeConfigSyncService(std::shared_ptr<domain::node::NodeRepository> nodes,
                                             std::shared_ptr<NodeSyncHub> hub,
                                             std::shared_ptr<const domain::node::NodeServerCredentials> credentials,
                                             shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), hub_(std::move(hub)), credentials_(std::move(credentials)), log_(std::move(logger)) {}

void NodeConfigSyncService::FullSyncToNode(const shared::Context& ctx, std::uint64_t node_id) {
  Push(ctx, node_id, true);
}

void NodeConfigSyncService::NotifyConfigChange(const shared::Context& ctx, std::uint64_t node_id) {
  Push(ctx, node_id, false);
}

// Both kinds carry the whole configuration: full picks the log texts and the full_sync value, and
// does not shorten the config.
void NodeConfigSyncService::Push(const shared::Context& ctx, std::uint64_t node_id, bool full) {
  const PushTexts& t = full ? kFullTexts : kChangeTexts;
  log_->Info(t.start, "node_id", node_id);
  // Asked before the store is read, so an offline node costs no query and takes no version number.
  if (!hub_->IsNodeOnline(node_id)) {
    log_->Debug(t.offline, "node_id", node_id);
    return;
  }

  domain::node::NodePtr n;
  if (auto failure = Capture([&] { n = nodes_->GetByID(ctx, node_id); })) {
    log_->Error(t.load_failed, "node_id", node_id, "error", failure);
    std::rethrow_exception(failure);
  }
  // A store that answers with no node, without throwing, ends here as NotFound.
  if (!n) throw shared::errors::NewUntypedError(shared::errors::ErrorType::NotFound, "node not found");

  std::vector<domain::node::NodePtr> referenced;
  if (n->RouteConfig() && n->RouteConfig()->HasNodeReferences()) {
    const auto sids = n->RouteConfig()->GetReferencedNodeSIDs();
    if (!sids.empty()) {
      if (auto failure = Capture([&] { referenced = nodes_->GetBySIDs(ctx, sids); })) {
        log_->Warn(t.refs_failed, "node_id", node_id, "referenced_sids", sids, "error", failure);
        // Goes on with no referenced nodes rather than failing the push: the node still gets its
        // own configuration.
        referenced.clear();
      }
    }
  }

  // The counter moves whether or not the push gets through: agents may see
  // gaps, never a repeat.
  const std::uint64_t version = ++version_;
  std::string frame;
  // One Capture around building and encoding, so a throw from either is logged under
  // encode_failed. The version is already taken by then: if push 4 fails here, the next one
  // carries 5.
  if (auto failure = Capture([&] {
        ordered_json config = ConfigData(*n, referenced, *credentials_);
        const std::int64_t data_time = shared::biztime::NowUnix();
        ordered_json data = ordered_json::object();
        data["version"] = version;
        data["full_sync"] = full;
        data["config"] = std::move(config);
        data["timestamp"] = data_time;
        // The time is read again here, so it may be a second later than the one inside data. The
        // replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw
        // and lose the push.
        frame = agenthub::EncodeNodeHubMessage("config_sync", n->SID(), shared::biztime::NowUnix(),
                                               data.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
      })) {
    log_->Error(t.encode_failed, "node_id", node_id, "error", failure);
    std::rethrow_exception(failure);
  }

  if (auto failure = Capture([&] { hub_->SendMessageToNode(node_id, std::move(frame)); })) {
    log_->Warn(t.send_failed, "node_id", node_id, "error", failure);
    std::rethrow_exception(failure);
  }
  log_->Info(t.sent, "node_id", node_id, "node_sid", n->SID(), "version", version, "has_route",
             n->RouteConfig().has_value());
}

}  // namespace tavok::application::nodesync
