/*
 * Changes a stored node from a command in which each field may be left out. Both use cases load
 * the node, note its old address and port, alter the loaded object, write it back with one call to
 * Store and then let NodeChangeAnnouncer tell the agents. UpdateNodeUseCase accepts the full set
 * of fields, including group, route and protocol settings; UpdateUserNodeUseCase works on a node
 * of the given user and takes name, address and ports only. Changes touch just the object in
 * memory until Store, so a refusal on the way leaves nothing written. The announcement has to come
 * after Store, and its failures do not undo or fail the update.
 */
#include "internal/application/node/usecases/update_node_use_cases.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/node_rules.hpp"
#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::node {

namespace {

namespace errors = shared::errors;
namespace vo = domain::node::valueobjects;
using nlohmann::ordered_json;
using shared::utils::CheckChangedText;
using shared::utils::CheckChangedTexts;
using shared::utils::TextRule;

// Each notification gets a limit of its own, counted from the moment its context is made, so a
// slow first one does not use up the time of the second.
constexpr auto kNotifyTimeout = std::chrono::seconds(30);

// Runs one change on the node; its refusal answers 400 with the prefix
// followed by the refusal's words.
template <typename Fn>
void Apply(const std::string& prefix, Fn&& fn) {
  // The AppError handler has to stand first: such a failure already carries its status and words,
  // and the general handler below would turn it into a validation error with a prefix.
  try {
    std::forward<Fn>(fn)();
  } catch (const errors::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw errors::NewValidationError(prefix + e.what());
  }
}

// An optional that holds an empty string counts as given. With "a.example" stored, an absent value
// keeps "a.example", while a given "" is passed on as the new value.
template <typename T>
T Given(const std::optional<T>& value, const T& current) {
  return value ? *value : current;
}

bool AnyGiven(std::initializer_list<bool> given) {
  for (bool g : given) {
    if (g) return true;
  }
  return false;
}

// Checks the command by itself, before anything is read from the store. Rules that depend on the
// node, such as its protocol or a name already taken, are left to the later steps of Execute.
void ValidateCommand(const UpdateNodeCommand& c) {
  if (c.SID.empty()) throw errors::NewValidationError("SID must be provided");
  // A field added to the command has to be added here too, or a command that sets only that field
  // is refused as empty. Optional fields count by presence, so a given false or 0 is a change;
  // PluginOpts counts when it has entries, and ClearRoute only when true.
  const bool any = AnyGiven({c.Name.has_value(),
                             c.ServerAddress.has_value(),
                             c.AgentPort.has_value(),
                             c.SubscriptionPort.has_value(),
                             c.Method.has_value(),
                             c.Plugin.has_value(),
                             !c.PluginOpts.empty(),
                             c.Region.has_value(),
                             c.Tags.has_value(),
                             c.Description.has_value(),
                             c.SortOrder.has_value(),
                             c.Status.has_value(),
                             c.GroupSID.has_value(),
                             c.MuteNotification.has_value(),
                             c.TrojanTransportProtocol.has_value(),
                             c.TrojanHost.has_value(),
                             c.TrojanPath.has_value(),
                             c.TrojanSNI.has_value(),
                             c.TrojanAllowInsecure.has_value(),
                             c.Route != nullptr,
                             c.ClearRoute,
                             c.VLESSTransportType.has_value(),
                             c.VLESSFlow.has_value(),
                             c.VLESSSecurity.has_value(),
                             c.VLESSSni.has_value(),
                             c.VLESSFingerprint.has_value(),
                             c.VLESSAllowInsecure.has_value(),
                             c.VLESSHost.has_value(),
                             c.VLESSPath.has_value(),
                             c.VLESSServiceName.has_value(),
                             c.VLESSRealityPublicKey.has_value(),
                             c.VLESSRealityShortID.has_value(),
                             c.VLESSRealitySpiderX.has_value(),
                             c.VMessAlterID.has_value(),
                             c.VMessSecurity.has_value(),
                             c.VMessTransportType.has_value(),
                             c.VMessHost.has_value(),
                             c.VMessPath.has_value(),
                             c.VMessServiceName.has_value(),
                             c.VMessTLS.has_value(),
                             c.VMessSni.has_value(),
                             c.VMessAllowInsecure.has_value(),
                             c.Hysteria2CongestionControl.has_value(),
                             c.Hysteria2Obfs.has_value(),
                             c.Hysteria2ObfsPassword.has_value(),
                             c.Hysteria2UpMbps.has_value(),
                             c.Hysteria2DownMbps.has_value(),
                             c.Hysteria2Sni.has_value(),
                             c.Hysteria2AllowInsecure.has_value(),
                             c.Hysteria2Fingerprint.has_value(),
                             c.TUICCongestionControl.has_value(),
                             c.TUICUDPRelayMode.has_value(),
                             c.TUICAlpn.has_value(),
                             c.TUICSni.has_value(),
                             c.TUICAllowInsecure.has_value(),
                             c.TUICDisableSNI.has_value()});
  if (!any) throw errors::NewValidationError("at least one field must be provided for update");
  // These checks look at given values only: an absent name passes, a name given as "" does not.
  if (c.Name && c.Name->empty()) throw errors::NewValidationError("node name cannot be empty");
  if (c.AgentPort && *c.AgentPort == 0) throw errors::NewValidationError("agent port cannot be zero");
  if (c.Method && c.Method->empty()) throw errors::NewValidationError("encryption method cannot be empty");
  // ApplyUpdates looks at ClearRoute first and would drop the new route without a word if both got
  // through.
  if (c.ClearRoute && c.Route) {
    throw errors::NewValidationError(
        "cannot set both ClearRoute and Route; use ClearRoute to remove config or Route to set new config");
  }
}

void RequireProtocol(bool matches, const char* message) {
  if (!matches) throw errors::NewValidationError(message);
}

// Whether a method fits depends on one list read in two directions: a Shadowsocks node needs a
// method that is on it, a Trojan node one that is not. For other protocols the list decides
// nothing here, and NewEncryptionConfig has the next say.
void ApplyMethod(domain::node::Node& node, const std::string& method) {
  const bool known = vo::IsOneOf(vo::ValidMethods(), method);
  if (node.Protocol().IsShadowsocks() && !known) {
    throw errors::NewValidationError("encryption method '" + ::tavok::shared::utils::Echo(method) +
                                     "' is not compatible with Shadowsocks protocol");
  }
  if (node.Protocol().IsTrojan() && known) {
    throw errors::NewValidationError("encryption method '" + ::tavok::shared::utils::Echo(method) +
                                     "' is not compatible with Trojan protocol");
  }
  vo::EncryptionConfig config;
  // Building and applying are separate steps with prefixes of their own, so the answer tells a
  // malformed method from one that the node refuses.
  Apply("invalid encryption config: ", [&] { config = vo::NewEncryptionConfig(method); });
  Apply("failed to update encryption: ", [&] { node.UpdateEncryption(config); });
}

// The match is exact and case-sensitive, so "Active" is answered as an invalid status. A
// transition that the node itself refuses comes back through Apply with the prefix of that
// transition.
void ApplyStatus(domain::node::Node& node, const std::string& status) {
  if (status == "active") {
    Apply("failed to activate node: ", [&] { node.Activate(); });
  } else if (status == "inactive") {
    Apply("failed to deactivate node: ", [&] { node.Deactivate(); });
  } else if (status == "maintenance") {
    Apply("failed to enter maintenance: ", [&] { node.EnterMaintenance("Maintenance mode set via update"); });
  } else {
    throw errors::NewValidationError("invalid node status: " + ::tavok::shared::utils::Echo(status));
  }
}

// Merges the given protocol fields into the stored settings, one block per protocol. A block runs
// when at least one of its fields is given, and first demands that the node has that protocol. It
// then builds a complete new configuration from given and stored values instead of patching single
// fields, so the constructor checks the combination that will really be stored. A field added to a
// protocol belongs both in the condition of its block and in the constructor call.
void ApplyProtocolMerges(domain::node::Node& node, const UpdateNodeCommand& c) {
  if (AnyGiven({c.TrojanTransportProtocol.has_value(), c.TrojanHost.has_value(), c.TrojanPath.has_value(),
                c.TrojanSNI.has_value(), c.TrojanAllowInsecure.has_value()})) {
    RequireProtocol(node.Protocol().IsTrojan(), "cannot update Trojan config for non-Trojan protocol node");
    // A node without a stored configuration starts from certificate checks
    // on: turning allow-insecure on is the caller's explicit choice.
    const auto base = node.TrojanConfig().value_or(vo::NewTrojanConfig("placeholder", "tcp", "", "", false, ""));
    // Starts empty and is set inside the lambda. When the constructor throws, Apply throws as
    // well, so the update below is not reached with an empty value.
    std::optional<vo::TrojanConfig> merged;
    Apply("invalid Trojan configuration: ", [&] {
      // The stored password is carried over, as the command has no field for it here. If only
      // TrojanSNI is given, transport, host, path and allow-insecure all come from base and the
      // SNI alone changes.
      merged = vo::NewTrojanConfig(base.Password(), Given(c.TrojanTransportProtocol, base.TransportProtocol()),
                                   Given(c.TrojanHost, base.Host()), Given(c.TrojanPath, base.Path()),
                                   Given(c.TrojanAllowInsecure, base.AllowInsecure()), Given(c.TrojanSNI, base.SNI()));
    });
    Apply("failed to update Trojan config: ", [&] { node.UpdateTrojanConfig(merged); });
  }
  if (AnyGiven({c.VLESSTransportType.has_value(), c.VLESSFlow.has_value(), c.VLESSSecurity.has_value(),
                c.VLESSSni.has_value(), c.VLESSFingerprint.has_value(), c.VLESSAllowInsecure.has_value(),
                c.VLESSHost.has_value(), c.VLESSPath.has_value(), c.VLESSServiceName.has_value(),
                c.VLESSRealityPublicKey.has_value(), c.VLESSRealityShortID.has_value(),
                c.VLESSRealitySpiderX.has_value()})) {
    RequireProtocol(node.Protocol().IsVLESS(), "cannot update VLESS config for non-VLESS protocol node");
    // The argument of value_or is built even when the node has a configuration, and outside Apply.
    // The defaults therefore have to be valid for the constructor at all times; if they were not,
    // every VLESS change would fail, also on nodes that never need them.
    const auto base =
        node.VLESSConfig().value_or(vo::NewVLESSConfig("tcp", "", "tls", "", "", false, "", "", "", "", "", ""));
    std::optional<vo::VLESSConfig> merged;
    Apply("invalid VLESS configuration: ", [&] {
      // The arguments go by position and nearly all are strings, so two swapped ones would still
      // compile. A change of security alone keeps the stored Reality key, short id and the rest,
      // and the constructor judges the new security together with them.
      merged = vo::NewVLESSConfig(
          Given(c.VLESSTransportType, base.TransportType()), Given(c.VLESSFlow, base.Flow()),
          Given(c.VLESSSecurity, base.Security()), Given(c.VLESSSni, base.SNI()),
          Given(c.VLESSFingerprint, base.Fingerprint()), Given(c.VLESSAllowInsecure, base.AllowInsecure()),
          Given(c.VLESSHost, base.Host()), Given(c.VLESSPath, base.Path()),
          Given(c.VLESSServiceName, base.ServiceName()), Given(c.VLESSRealityPublicKey, base.PublicKey()),
          Given(c.VLESSRealityShortID, base.ShortID()), Given(c.VLESSRealitySpiderX, base.SpiderX()));
    });
    Apply("failed to update VLESS config: ", [&] { node.UpdateVLESSConfig(merged); });
  }
  if (AnyGiven({c.VMessAlterID.has_value(), c.VMessSecurity.has_value(), c.VMessTransportType.has_value(),
                c.VMessHost.has_value(), c.VMessPath.has_value(), c.VMessServiceName.has_value(),
                c.VMessTLS.has_value(), c.VMessSni.has_value(), c.VMessAllowInsecure.has_value()})) {
    RequireProtocol(node.Protocol().IsVMess(), "cannot update VMess config for non-VMess protocol node");
    // Without a stored configuration the merge starts from alter id 0, "auto", "tcp" and TLS off.
    // A command that gives only VMessHost to such a node thus stores a tcp configuration without
    // TLS; TLS has to be asked for explicitly.
    const auto base = node.VMessConfig().value_or(vo::NewVMessConfig(0, "auto", "tcp", "", "", "", false, "", false));
    std::optional<vo::VMessConfig> merged;
    Apply("invalid VMess configuration: ", [&] {
      // The order differs from the VLESS call: host, path and service name come before TLS and SNI
      // here.
      merged = vo::NewVMessConfig(Given(c.VMessAlterID, base.AlterID()), Given(c.VMessSecurity, base.Security()),
                                  Given(c.VMessTransportType, base.TransportType()), Given(c.VMessHost, base.Host()),
                                  Given(c.VMessPath, base.Path()), Given(c.VMessServiceName, base.ServiceName()),
                                  Given(c.VMessTLS, base.TLS()), Given(c.VMessSni, base.SNI()),
                                  Given(c.VMessAllowInsecure, base.AllowInsecure()));
    });
    Apply("failed to update VMess config: ", [&] { node.UpdateVMessConfig(merged); });
  }
  if (AnyGiven({c.Hysteria2CongestionControl.has_value(), c.Hysteria2Obfs.has_value(),
                c.Hysteria2ObfsPassword.has_value(), c.Hysteria2UpMbps.has_value(), c.Hysteria2DownMbps.has_value(),
                c.Hysteria2Sni.has_value(), c.Hysteria2AllowInsecure.has_value(),
                c.Hysteria2Fingerprint.has_value()})) {
    RequireProtocol(node.Protocol().IsHysteria2(), "cannot update Hysteria2 config for non-Hysteria2 protocol node");
    const auto base = node.Hysteria2Config().value_or(
        vo::NewHysteria2Config("placeholder", "bbr", "", "", std::nullopt, std::nullopt, "", false, ""));
    std::optional<vo::Hysteria2Config> merged;
    Apply("invalid Hysteria2 configuration: ", [&] {
      // The speeds are optional in the configuration as well, so Given, which returns a plain
      // value, does not fit. With no speed in the command the stored one is passed on as it is,
      // set or unset; a given 100 replaces it.
      merged = vo::NewHysteria2Config(
          base.Password(), Given(c.Hysteria2CongestionControl, base.CongestionControl()),
          Given(c.Hysteria2Obfs, base.Obfs()), Given(c.Hysteria2ObfsPassword, base.ObfsPassword()),
          c.Hysteria2UpMbps ? c.Hysteria2UpMbps : base.UpMbps(),
          c.Hysteria2DownMbps ? c.Hysteria2DownMbps : base.DownMbps(), Given(c.Hysteria2Sni, base.SNI()),
          Given(c.Hysteria2AllowInsecure, base.AllowInsecure()), Given(c.Hysteria2Fingerprint, base.Fingerprint()));
    });
    Apply("failed to update Hysteria2 config: ", [&] { node.UpdateHysteria2Config(merged); });
  }
  if (AnyGiven({c.TUICCongestionControl.has_value(), c.TUICUDPRelayMode.has_value(), c.TUICAlpn.has_value(),
                c.TUICSni.has_value(), c.TUICAllowInsecure.has_value(), c.TUICDisableSNI.has_value()})) {
    RequireProtocol(node.Protocol().IsTUIC(), "cannot update TUIC config for non-TUIC protocol node");
    // User id and password are both placeholders here, and the merge below carries them over
    // unchanged, since the command has no field for either.
    const auto base = node.TUICConfig().value_or(
        vo::NewTUICConfig("placeholder", "placeholder", "bbr", "native", "", "", false, false));
    std::optional<vo::TUICConfig> merged;
    Apply("invalid TUIC configuration: ", [&] {
      merged = vo::NewTUICConfig(base.UUID(), base.Password(), Given(c.TUICCongestionControl, base.CongestionControl()),
                                 Given(c.TUICUDPRelayMode, base.UDPRelayMode()), Given(c.TUICAlpn, base.ALPN()),
                                 Given(c.TUICSni, base.SNI()), Given(c.TUICAllowInsecure, base.AllowInsecure()),
                                 Given(c.TUICDisableSNI, base.DisableSNI()));
    });
    Apply("failed to update TUIC config: ", [&] { node.UpdateTUICConfig(merged); });
  }
}

// Applies the checked command to the loaded node in memory. A step that throws may leave earlier
// steps done on the object, so the caller must not store it after a failure. The address comes in
// already parsed, and null means that it was not given.
void ApplyUpdates(domain::node::Node& node, const UpdateNodeCommand& c, const vo::ServerAddress* address) {
  if (c.Name) Apply("invalid node name: ", [&] { node.UpdateName(*c.Name); });
  if (address) Apply("failed to update server address: ", [&] { node.UpdateServerAddress(*address); });
  if (c.AgentPort) Apply("invalid agent port: ", [&] { node.UpdateAgentPort(*c.AgentPort); });
  if (c.SubscriptionPort)
    Apply("invalid subscription port: ", [&] { node.UpdateSubscriptionPort(c.SubscriptionPort); });
  if (c.Method) ApplyMethod(node, *c.Method);
  // There are three cases: an absent plugin leaves the node's plugin alone, an empty name hands
  // UpdatePlugin a null pointer, and any other name builds a new configuration from the name and
  // PluginOpts. The new options replace the old ones as a whole; nothing is merged.
  if (c.Plugin) {
    vo::PluginConfigPtr plugin;
    if (!c.Plugin->empty())
      Apply("invalid plugin config: ", [&] { plugin = vo::NewPluginConfig(*c.Plugin, c.PluginOpts); });
    Apply("failed to update plugin: ", [&] { node.UpdatePlugin(plugin); });
  }
  // Metadata is replaced as one value, so the parts not given are filled from the current one.
  // Without that, a change of region alone would lose the tags and the description.
  if (c.Region || c.Tags || c.Description) {
    const auto current = node.Metadata();
    Apply("failed to update metadata: ", [&] {
      node.UpdateMetadata(vo::NewNodeMetadata(Given(c.Region, current.Region()), Given(c.Tags, current.Tags()),
                                              Given(c.Description, current.Description())));
    });
  }
  if (c.SortOrder) Apply("failed to update sort order: ", [&] { node.UpdateSortOrder(*c.SortOrder); });
  if (c.MuteNotification) node.SetMuteNotification(*c.MuteNotification);
  if (c.Status) ApplyStatus(node, *c.Status);
  ApplyProtocolMerges(node, c);
  // ValidateCommand has already refused a command with both, so at most one of the two branches is
  // asked for.
  if (c.ClearRoute) {
    node.ClearRouteConfig();
  } else if (c.Route) {
    // Execute parsed the same route before, to check what it refers to; that result is not handed
    // down, so the route is parsed again here.
    const vo::RouteConfig route = rules::ParseRoute(*c.Route);
    Apply("failed to update route config: ", [&] { node.UpdateRouteConfig(route); });
  }
}

// Stores the node; the store's refusals (404 gone, 409 changed meanwhile or
// name taken) keep their status. A refusal is the caller's to retry or mend,
// no fault of the server: recorded here as a warning, once a minute per
// node with a count through the record limit (concurrent changes of one
// node may refuse many). The store records its own faults.
void Store(domain::node::NodeRepository& nodes, const shared::Context& ctx, const domain::node::Node& node,
           shared::logger::RecordLimit& records, shared::logger::Msg what) {
  shared::errors::Observed([&] { nodes.Update(ctx, node); },
                           [&](const std::exception_ptr& failure) {
                             if (!shared::errors::IsRefusal(failure)) return;
                             records.WriteLast(shared::logger::Level::Warn, what,
                                               shared::logger::MakeFields("sid", node.SID()), "error", failure);
                           });
}

}  // namespace

// ordered_json keeps the keys in the order written here, where plain json would sort them.
// SubscriptionPort is written as null when unset, so the key is present in either case.
ordered_json ToJSON(const UpdateNodeResult& r) {
  return ordered_json{{"NodeID", r.NodeID},
                      {"Name", r.Name},
                      {"ServerAddress", r.ServerAddress},
                      {"AgentPort", r.AgentPort},
                      {"SubscriptionPort", r.SubscriptionPort ? ordered_json(*r.SubscriptionPort) : nullptr},
                      {"Protocol", r.Protocol},
                      {"Status", r.Status},
                      {"UpdatedAt", r.UpdatedAt}};
}

// The logger is required, but either notifier may be null; Announce then leaves out that
// notification.
NodeChangeAnnouncer::NodeChangeAnnouncer(std::shared_ptr<NodeConfigChangeNotifier> config,
                                         std::shared_ptr<NodeAddressChangeNotifier> address,
                                         shared::logger::LoggerPtr logger)
    : log_(shared::logger::Required(std::move(logger), "NodeChangeAnnouncer")),
      config_(std::move(config)),
      address_(std::move(address)) {}

// Tells the agents about a node that has been stored. The old address and port must have been read
// before the change, as the node already holds the new ones. Failures are caught and logged as
// warnings: the change is in the store by now, and an error to the caller would wrongly suggest
// that it was not made.
void NodeChangeAnnouncer::Announce(const domain::node::Node& node, const std::string& old_address,
                                   std::uint16_t old_port) const {
  const std::uint64_t id = node.ID();
  const bool moved = node.ServerAddress() != old_address || node.AgentPort() != old_port;
  if (moved && address_) {
    log_->Info("node address changed, notifying forward agents", "node_id", id, "old_address", old_address,
               "new_address", node.ServerAddress(), "old_port", old_port, "new_port", node.AgentPort());
    if (auto failure = errors::Capture([&] {
          // The context starts from Background and not from the request, so a request that is
          // cancelled or runs out of time does not take the notification with it.
          address_->NotifyNodeAddressChange(shared::Context::Background().WithTimeout(kNotifyTimeout), id);
        })) {
      log_->Warn("failed to notify forward agents of node address change", "error", failure, "node_id", id);
    }
  }
  // This one does not depend on moved: any stored update is announced to the node's own agent,
  // even when the address notification before it has failed.
  if (config_) {
    if (auto failure = errors::Capture(
            [&] { config_->NotifyConfigChange(shared::Context::Background().WithTimeout(kNotifyTimeout), id); })) {
      log_->Warn("failed to notify node agent of config change", "error", failure, "node_id", id);
    }
  }
}

UpdateNodeUseCase::UpdateNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                     std::shared_ptr<NodeGroupDirectory> groups,
                                     std::shared_ptr<domain::subscription::PlanRepository> plans,
                                     std::shared_ptr<NodeChangeAnnouncer> announcer, shared::logger::LoggerPtr logger,
                                     std::shared_ptr<shared::logger::RecordLimit> records)
    : nodes_(std::move(nodes)),
      groups_(std::move(groups)),
      plans_(std::move(plans)),
      announcer_(std::move(announcer)),
      log_(shared::logger::Required(std::move(logger), "UpdateNodeUseCase")),
      records_(std::move(records)) {
  // Execute and ApplyGroup use these without a null check, so a missing one has to stop
  // construction and not the first request that needs it.
  if (!groups_) throw std::invalid_argument("UpdateNodeUseCase: no resource groups");
  if (!plans_) throw std::invalid_argument("UpdateNodeUseCase: no plan store");
  if (!announcer_) throw std::invalid_argument("UpdateNodeUseCase: no change announcer");
  if (!records_) throw std::invalid_argument("UpdateNodeUseCase: no record limit");
}

// Puts the node into one resource group, or into none when the SID is empty. Only the loaded node
// is changed; the caller stores it. The group has to exist, the node must not belong to a user,
// and the group's plan has to exist and must not be a forward plan.
void UpdateNodeUseCase::ApplyGroup(const shared::Context& ctx, domain::node::Node& node,
                                   const std::string& group_sid) const {
  if (group_sid.empty()) {
    node.SetGroupIDs({});
    return;
  }
  // A lookup that fails and a group that is not there are kept apart: the first throws with this
  // prefix, the second returns an empty optional and is answered as not found below.
  const std::optional<NodeGroupRef> group =
      errors::WrapErrors("failed to get resource group", [&] { return groups_->GetBySID(ctx, group_sid); });
  if (!group) throw errors::NewNotFoundError("resource group not found");
  if (node.IsUserOwned()) {
    throw errors::NewValidationError("user-owned nodes cannot be added to resource groups");
  }
  auto plan = errors::WrapErrors("failed to get plan", [&] { return plans_->GetByID(ctx, group->PlanID); });
  if (!plan) throw errors::NewNotFoundError("plan not found for resource group");
  if (plan->PlanType().IsForward()) {
    log_->Warn("attempted to add nodes to forward plan resource group", "group_sid", group_sid);
    throw errors::NewValidationError(
        "forward plan resource groups cannot bind node agents, only node and hybrid plans support this");
  }
  // The list is set, not extended: a node that was in groups 3 and 5 and is given group 7 is
  // afterwards in 7 only.
  node.SetGroupIDs({group->ID});
}

// Runs the whole update: validate the command, load the node, check texts, name and address
// against the store, apply the changes, store and announce. The checks that compare with current
// values have to stay ahead of ApplyUpdates, because afterwards the node would be compared with
// its own new values.
UpdateNodeResult UpdateNodeUseCase::Execute(const shared::Context& ctx, const UpdateNodeCommand& cmd) {
  log_->Info("executing update node use case", "sid", ::tavok::shared::utils::Echo(cmd.SID));
  // The failure is captured only to be logged; the same exception is then rethrown, so the caller
  // sees its type and status unchanged.
  if (auto failure = errors::Capture([&] { ValidateCommand(cmd); })) {
    log_->Error("invalid update node command", "error", failure, "sid", ::tavok::shared::utils::Echo(cmd.SID));
    std::rethrow_exception(failure);
  }
  const domain::node::NodePtr node = nodes_->GetBySID(ctx, cmd.SID);
  // Taken as copies before anything changes; Announce compares the stored node with them at the
  // end.
  const std::string old_address = node->ServerAddress();
  const std::uint16_t old_port = node->AgentPort();

  CheckChangedText(TextRule::Name, "name", cmd.Name, node->Name());
  CheckChangedText(TextRule::FreeText, "description", cmd.Description, node->Metadata().Description());
  CheckChangedTexts(TextRule::FreeText, "tags", cmd.Tags, node->Metadata().Tags());
  // A name sent again unchanged needs no lookup. The node's own ID goes along, so that the check
  // can tell this node from others.
  if (cmd.Name && *cmd.Name != node->Name()) rules::CheckNameFree(ctx, *nodes_, *cmd.Name, node->ID(), false);

  // Parsed ahead of the conflict check, so that the check compares the parsed value and not the
  // text as it was typed; ApplyUpdates later receives this same object.
  std::optional<vo::ServerAddress> address;
  if (cmd.ServerAddress) address = rules::ParseAddress(*cmd.ServerAddress);
  const std::string new_address = address ? address->Value() : old_address;
  const std::uint16_t new_port = cmd.AgentPort.value_or(old_port);
  if (new_address != old_address || new_port != old_port) {
    rules::CheckAddressFree(ctx, *nodes_, new_address, new_port, {.UserID = std::nullopt, .ExcludeID = node->ID()},
                            "node with this address and port already exists");
  }
  if (cmd.GroupSID) ApplyGroup(ctx, *node, *cmd.GroupSID);
  // Checking what a route refers to needs the store and the context, which ApplyUpdates does not
  // have, so it is done before any of the updates there.
  if (cmd.Route) {
    const vo::RouteConfig route = rules::ParseRoute(*cmd.Route);
    rules::CheckRouteReferences(ctx, *nodes_, route, node->SID(), node->UserID(), log_);
  }
  ApplyUpdates(*node, cmd, address ? &*address : nullptr);
  // When the store refuses, the exception leaves Execute here and nothing is announced, so agents
  // do not hear of a change that was not kept.
  Store(*nodes_, ctx, *node, *records_, "failed to update node");
  log_->Info("node updated successfully", "sid", cmd.SID);
  announcer_->Announce(*node, old_address, old_port);

  // The result is read from the node and not from the command, so it also shows the values the
  // command left alone.
  UpdateNodeResult r;
  r.NodeID = node->ID();
  r.Name = node->Name();
  rules::FillNodeSummary(r, *node);
  r.UpdatedAt = shared::utils::FormatRFC3339Seconds(node->UpdatedAt());
  return r;
}

UpdateUserNodeUseCase::UpdateUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                             std::shared_ptr<NodeChangeAnnouncer> announcer,
                                             shared::logger::LoggerPtr logger,
                                             std::shared_ptr<shared::logger::RecordLimit> records)
    : nodes_(std::move(nodes)),
      announcer_(std::move(announcer)),
      log_(shared::logger::Required(std::move(logger), "UpdateUserNodeUseCase")),
      records_(std::move(records)) {
  // Execute uses both without a null check, so they are demanded here.
  if (!announcer_) throw std::invalid_argument("UpdateUserNodeUseCase: no change announcer");
  if (!records_) throw std::invalid_argument("UpdateUserNodeUseCase: no record limit");
}

// Changes a node on behalf of the user who owns it. LoadOwnedNode gets the user's ID along with
// the SID, so ownership is settled before anything else is looked at. Unlike UpdateNodeUseCase,
// this one applies each field as it goes and checks the address pair afterwards, on the changed
// node.
dto::UserNodeDTO UpdateUserNodeUseCase::Execute(const shared::Context& ctx, const UpdateUserNodeCommand& cmd) {
  log_->Info("executing update user node use case", "user_id", cmd.UserID, "node_sid",
             ::tavok::shared::utils::Echo(cmd.NodeSID));
  const domain::node::NodePtr node = rules::LoadOwnedNode(ctx, *nodes_, cmd.NodeSID, cmd.UserID);
  const std::string old_address = node->ServerAddress();
  const std::uint16_t old_port = node->AgentPort();

  // An empty name is treated as not given here, whereas ValidateCommand refuses it in the other
  // use case. Both checks need the old name, so they come before UpdateName.
  if (cmd.Name && !cmd.Name->empty()) {
    CheckChangedText(TextRule::Name, "name", cmd.Name, node->Name());
    if (*cmd.Name != node->Name()) rules::CheckNameFree(ctx, *nodes_, *cmd.Name, node->ID(), false);
    Apply("invalid node name: ", [&] { node->UpdateName(*cmd.Name); });
  }
  if (cmd.ServerAddress) {
    const vo::ServerAddress address = rules::ParseAddress(*cmd.ServerAddress);
    Apply("failed to update server address: ", [&] { node->UpdateServerAddress(address); });
  }
  if (cmd.AgentPort) Apply("invalid agent port: ", [&] { node->UpdateAgentPort(*cmd.AgentPort); });
  // The node already holds the new address and port, with any half not given left as it was, so
  // the pair can be read straight from it. The user's ID is passed to the check, where
  // UpdateNodeUseCase passes none. A conflict throws before Store, and the changes made so far are
  // dropped with the object.
  if (node->ServerAddress() != old_address || node->AgentPort() != old_port) {
    rules::CheckAddressFree(ctx, *nodes_, node->ServerAddress(), node->AgentPort(),
                            {.UserID = cmd.UserID, .ExcludeID = node->ID()},
                            "node with this address and port already exists");
  }
  if (cmd.SubscriptionPort) {
    Apply("invalid subscription port: ", [&] { node->UpdateSubscriptionPort(cmd.SubscriptionPort); });
  }
  Store(*nodes_, ctx, *node, *records_, "failed to update user node");
  log_->Info("user node updated successfully", "user_id", cmd.UserID, "node_sid", cmd.NodeSID);
  announcer_->Announce(*node, old_address, old_port);
  // The DTO is built after the update, so it carries the new values. The node has been
  // dereferenced all along and is not null here, and the result is dereferenced on that ground.
  return *dto::ToUserNodeDTO(node, shared::biztime::NowUTC());
}

}  // namespace tavok::application::node
