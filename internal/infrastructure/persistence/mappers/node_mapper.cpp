/*
 * Builds Node entities from nodes rows and already loaded protocol configs, and rows from
 * entities. On reading, the JSON columns pass through memos shared by all threads, the results are
 * gathered in a NodeRecord, and ReconstructNode makes the entity; a value that cannot be read is
 * thrown as db::UnreadableRow with the row's ids and the column. On writing, empty lists become
 * NULL columns. The batch forms choose each row's config by its protocol and add the failing ID to
 * the error. The route configuration's JSON form is also offered on its own.
 */
#include "internal/infrastructure/persistence/mappers/node_mapper.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace errors = ::tavok::shared::errors;
namespace db = ::tavok::shared::db;
namespace dn = ::tavok::domain::node;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A text that IsValid refuses does not fail the row but reads as "direct", and writing the
// configuration back then stores "direct" in its place.
nvo::OutboundType ReadOutbound(const std::string& text) {
  nvo::OutboundType outbound(text);
  return outbound.IsValid() ? outbound : nvo::OutboundType("direct");
}

// An empty list leaves its key out. GetList and GetPorts read a missing key as empty, so nothing
// is lost on the way back.
template <typename List>
void PutList(ordered_json& out, const char* key, const List& list) {
  if (!list.empty()) out[key] = list;
}

// A missing key and a null are both an empty list; any other value that does not convert to
// StringList makes get throw.
nvo::StringList GetList(const json& in, const char* key) {
  const auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  return it->get<nvo::StringList>();
}

// Whole non-negative numbers up to `max`; the JSON library would otherwise
// wrap 70000 or -1 into range without a word.
std::vector<std::uint64_t> UnsignedList(const json& list, std::uint64_t max) {
  if (!list.is_array()) throw errors::Error("expected an array of numbers");
  std::vector<std::uint64_t> out;
  out.reserve(list.size());
  for (const json& item : list) {
    // The type test has to come before the get, which would convert instead of failing. -1 and 1.5
    // are stopped here, and so is a quoted "80".
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > max) {
      throw errors::Error("number out of range: " + item.dump());
    }
    out.push_back(item.get<std::uint64_t>());
  }
  return out;
}

// The bound of 65535 makes the narrowing cast exact. 0 passes too.
nvo::PortList GetPorts(const json& in, const char* key) {
  const auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  nvo::PortList ports;
  for (const std::uint64_t port : UnsignedList(*it, 65535)) ports.push_back(static_cast<std::uint16_t>(port));
  return ports;
}

// Only the top value and each rule must be objects; missing or null "rules" gives none, and
// unknown keys are ignored.
nvo::RouteConfig RouteConfigFromValue(const json& in) {
  if (!in.is_object()) throw errors::Error("route configuration is not a JSON object");
  std::vector<nvo::RouteRule> rules;
  if (const auto it = in.find("rules"); it != in.end() && !it->is_null()) {
    for (const json& r : it->get<std::vector<json>>()) {
      if (!r.is_object()) throw errors::Error("route rule is not a JSON object");
      // value() would accept a missing key but throw on null. Looked up this way, both read as
      // false.
      const auto ip_is_private = r.find("ip_is_private");
      // Arguments go by position, and many are lists of the same type, so the keys must keep this
      // order. A missing "outbound" takes the fallback, but a null one throws.
      rules.push_back(nvo::ReconstructRouteRule(
          GetList(r, "domain"), GetList(r, "domain_suffix"), GetList(r, "domain_keyword"), GetList(r, "domain_regex"),
          GetList(r, "ip_cidr"), GetList(r, "source_ip_cidr"),
          ip_is_private != r.end() && !ip_is_private->is_null() && ip_is_private->get<bool>(), GetList(r, "geoip"),
          GetList(r, "geosite"), GetPorts(r, "port"), GetPorts(r, "source_port"), GetList(r, "protocol"),
          GetList(r, "network"), GetList(r, "rule_set"), ReadOutbound(r.value("outbound", std::string()))));
    }
  }
  return nvo::ReconstructRouteConfig(std::move(rules), ReadOutbound(in.value("final_action", std::string())));
}

// The columns are SMALLINT UNSIGNED; anything else reads as no port (0),
// which the node refuses or treats as unset.
std::uint16_t Port(std::int64_t stored) {
  // A bare cast would turn 70000 into 4464, a believable but wrong port.
  return stored > 0 && stored <= 65535 ? static_cast<std::uint16_t>(stored) : 0;
}

// A JSON column that holds nothing to read: NULL, empty text or JSON null.
std::optional<json> ParseColumn(const std::optional<std::string>& column) {
  // An empty array or object is still a value and is returned. Text of blanks alone is not empty
  // and throws in parse.
  if (!column || column->empty()) return std::nullopt;
  json value = json::parse(*column);
  if (value.is_null()) return std::nullopt;
  return value;
}

// What a JSON column's text reads as, by the text itself. The rows of a
// page mostly carry the same few texts (the tags of a fleet, an empty route
// configuration) and parsing them was most of mapping a row. The whole text
// is the key, so a column written anew (here or by another process) is
// another entry and nothing read can be stale. Failures are never kept: a
// broken text fails each read. Past kMaxEntries the memory starts again.
template <typename Value>
class JSONColumnMemo {
 public:
  // Looks up under the shared lock, so hits do not wait for one another, and parses on a miss. Two
  // threads missing the same text both parse it; emplace keeps the first result, which does no
  // harm because parse must depend on the text alone.
  template <typename Parse>
  Value Read(const std::string& text, Parse&& parse) {
    {
      // The copy is made while the lock is held. A reference would not do: another thread may
      // clear the map as soon as the lock is released.
      std::shared_lock lock(mu_);
      if (const auto it = values_.find(text); it != values_.end()) return it->second;
    }
    // Runs with no lock held, so a long parse delays no other reader, and a throw leaves the map
    // as it was.
    Value value = parse(text);
    // A longer text is still parsed and returned, just not kept. With the entry limit this bounds
    // the key text of one memo to 4096 times 16 KiB, or 64 MiB.
    if (text.size() <= kMaxText) {
      std::unique_lock lock(mu_);
      // Tested before the insert, so the map never exceeds the limit: with 4096 texts kept, the
      // next new one empties the map and becomes its only entry.
      if (values_.size() >= kMaxEntries) values_.clear();
      values_.emplace(text, value);
    }
    return value;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxText = 16 * 1024;

  // Guards values_: shared for the lookup, exclusive for clearing and inserting.
  std::shared_mutex mu_;
  std::unordered_map<std::string, Value> values_;
};

std::vector<std::string> TagsFromText(const std::string& text) {
  // One memo per column for the whole process, shared by all mapper objects. Initialization of a
  // local static is thread-safe.
  static JSONColumnMemo<std::vector<std::string>> memo;
  return memo.Read(text, [](const std::string& t) {
    const std::optional<json> parsed = ParseColumn(t);
    return parsed ? parsed->get<std::vector<std::string>>() : std::vector<std::string>{};
  });
}

std::vector<std::uint64_t> GroupIDsFromText(const std::string& text) {
  static JSONColumnMemo<std::vector<std::uint64_t>> memo;
  return memo.Read(text, [](const std::string& t) {
    const std::optional<json> parsed = ParseColumn(t);
    // The limit is the type's whole range, so only the kind of number can be refused here. A
    // number too big for 64 bits is parsed as floating point and fails that way.
    return parsed ? UnsignedList(*parsed, std::numeric_limits<std::uint64_t>::max()) : std::vector<std::uint64_t>{};
  });
}

std::optional<nvo::RouteConfig> RouteConfigFromText(const std::string& text) {
  // The kept value may itself be nullopt: the text "null" is remembered as no configuration, and
  // Read tells that from a miss by the iterator.
  static JSONColumnMemo<std::optional<nvo::RouteConfig>> memo;
  return memo.Read(text, [](const std::string& t) -> std::optional<nvo::RouteConfig> {
    const std::optional<json> parsed = ParseColumn(t);
    if (!parsed) return std::nullopt;
    return RouteConfigFromValue(*parsed);
  });
}

}  // namespace

// Keys appear in the order they are put. Changing that order gives equal configurations a
// different text, which the memos would hold as separate entries. "rules" is left out when there
// are none; "final_action" is written every time.
std::string RouteConfigToJSON(const nvo::RouteConfig& config) {
  ordered_json out;
  const auto rules = config.Rules();
  if (!rules.empty()) {
    ordered_json list = ordered_json::array();
    for (const nvo::RouteRule& rule : rules) {
      ordered_json r = ordered_json::object();
      PutList(r, "domain", rule.Domain());
      PutList(r, "domain_suffix", rule.DomainSuffix());
      PutList(r, "domain_keyword", rule.DomainKeyword());
      PutList(r, "domain_regex", rule.DomainRegex());
      PutList(r, "ip_cidr", rule.IPCIDR());
      PutList(r, "source_ip_cidr", rule.SourceIPCIDR());
      // Written only when true, since the reader takes a missing key as false.
      if (rule.IPIsPrivate()) r["ip_is_private"] = true;
      PutList(r, "geoip", rule.GeoIP());
      PutList(r, "geosite", rule.GeoSite());
      PutList(r, "port", rule.Port());
      PutList(r, "source_port", rule.SourcePort());
      PutList(r, "protocol", rule.Protocol());
      PutList(r, "network", rule.Network());
      PutList(r, "rule_set", rule.RuleSet());
      r["outbound"] = rule.Outbound().String();
      list.push_back(std::move(r));
    }
    out["rules"] = std::move(list);
  }
  out["final_action"] = config.FinalAction().String();
  return ::tavok::shared::utils::DumpJSON(out);
}

// Goes past the memo and past ParseColumn, so empty text and JSON null throw here, while the
// column reader takes both as no configuration.
nvo::RouteConfig RouteConfigFromJSON(const std::string& text) { return RouteConfigFromValue(json::parse(text)); }

dn::NodePtr NodeMapperImpl::ToEntity(const std::optional<models::NodeModel>& row,
                                     const NodeProtocolConfigs& configs) const {
  if (!row) return nullptr;
  return NodeOf(*row, configs);
}

// The common path of ToEntity and ToEntities. The first fault ends the load, in the order
// protocol, status, tags, group_ids, route_config and last the node's own reconstruction.
dn::NodePtr NodeMapperImpl::NodeOf(const models::NodeModel& stored, const NodeProtocolConfigs& configs) {
  const models::NodeModel* row = &stored;
  // Inside a catch block: the row's column could not be read.
  const auto unreadable = [row](const char* field, const std::string& reason) {
    // current_exception passes the cause along; outside a catch block it would be null.
    throw db::UnreadableRow("nodes", row->ID, row->SID, field, reason, std::current_exception());
  };
  dn::NodeRecord r;
  // As stored: an address an older build took (or a hand) is still the
  // node's, and today's rule judges only what is written.
  r.ServerAddress = nvo::StoredServerAddress(row->ServerAddress);
  r.Protocol = nvo::Protocol(row->Protocol);
  // No exception is in flight at this check or the status check, so both throw directly and carry
  // no cause.
  if (!r.Protocol.IsValid())
    throw db::UnreadableRow("nodes", row->ID, row->SID, "protocol", "invalid protocol: " + row->Protocol);
  r.Status = nvo::NodeStatus(row->Status);
  if (!r.Status.IsValid())
    throw db::UnreadableRow("nodes", row->ID, row->SID, "status", "invalid node status: " + row->Status);

  std::vector<std::string> tags;
  try {
    if (row->Tags && !row->Tags->empty()) tags = TagsFromText(*row->Tags);
  } catch (const std::exception&) {
    unreadable("tags", "failed to unmarshal tags");
  }
  // Has to follow the tags block, as it moves the list away. A NULL region reads as empty, and
  // ToModel writes an empty one as NULL again.
  r.Metadata = nvo::NewNodeMetadata(row->Region.value_or(""), std::move(tags), "");
  try {
    if (row->GroupIDs && !row->GroupIDs->empty()) r.GroupIDs = GroupIDsFromText(*row->GroupIDs);
  } catch (const std::exception&) {
    unreadable("group_ids", "failed to unmarshal group_ids");
  }
  try {
    if (row->RouteConfig && !row->RouteConfig->empty()) r.RouteConfig = RouteConfigFromText(*row->RouteConfig);
  } catch (const std::exception&) {
    unreadable("route_config", "failed to unmarshal route_config");
  }

  r.ID = row->ID;
  // A row without a public id fails below: a made-up id would change on
  // every read and could be addressed by no one.
  r.SID = row->SID;
  r.Name = row->Name;
  r.AgentPort = Port(row->AgentPort);
  // NULL leaves the field unset, while a stored number sets it, to 0 if out of range.
  if (row->SubscriptionPort) r.SubscriptionPort = Port(*row->SubscriptionPort);
  // The configs are taken as given; choosing those that fit the protocol is up to the caller.
  r.EncryptionConfig = configs.Encryption;
  r.PluginConfig = configs.Plugin;
  r.TrojanConfig = configs.Trojan;
  r.VLESSConfig = configs.VLESS;
  r.VMessConfig = configs.VMess;
  r.Hysteria2Config = configs.Hysteria2;
  r.TUICConfig = configs.TUIC;
  r.UserID = row->UserID;
  r.TokenHash = row->TokenHash;
  r.APIToken = row->APIToken;
  r.SortOrder = row->SortOrder;
  r.MuteNotification = row->MuteNotification;
  r.MaintenanceReason = row->MaintenanceReason;
  r.LastSeenAt = row->LastSeenAt;
  r.PublicIPv4 = row->PublicIPv4;
  r.PublicIPv6 = row->PublicIPv6;
  r.AgentVersion = row->AgentVersion;
  r.Platform = row->Platform;
  r.Arch = row->Arch;
  r.Version = static_cast<int>(row->Version);
  r.CreatedAt = row->CreatedAt;
  r.UpdatedAt = row->UpdatedAt;
  try {
    return dn::ReconstructNode(std::move(r));
  } catch (const std::exception&) {
    // The values the node cannot do without.
    const char* field = row->SID.empty()         ? "sid"
                        : row->Name.empty()      ? "name"
                        : row->AgentPort == 0    ? "agent_port"
                        : row->TokenHash.empty() ? "token_hash"
                                                 : "id";
    unreadable(field, "failed to reconstruct node entity");
  }
  // Not reached, as unreadable throws each time, but the lambda's type does not say so and the
  // function must not end without a return.
  throw std::logic_error("unreachable");
}

// A null node gives nullopt. LastSeenAt and the public addresses, which NodeOf reads, are not set
// here and keep the model's defaults.
std::optional<models::NodeModel> NodeMapperImpl::ToModel(const dn::NodePtr& node) const {
  if (!node) return std::nullopt;
  models::NodeModel m;
  const nvo::NodeMetadata metadata = node->Metadata();
  if (!metadata.Tags().empty()) {
    try {
      m.Tags = ::tavok::shared::utils::DumpJSON(json(metadata.Tags()));
    } catch (const std::exception&) {
      errors::Wrap("failed to marshal tags");
    }
  }
  if (!metadata.Region().empty()) m.Region = metadata.Region();
  if (!node->GroupIDs().empty()) {
    try {
      m.GroupIDs = json(node->GroupIDs()).dump();
    } catch (const std::exception&) {
      errors::Wrap("failed to marshal group_ids");
    }
  }
  // Only an absent configuration stays NULL. One without rules is still written, with its final
  // action alone.
  if (node->RouteConfig()) {
    try {
      m.RouteConfig = RouteConfigToJSON(*node->RouteConfig());
    } catch (const std::exception&) {
      errors::Wrap("failed to marshal route_config");
    }
  }
  m.ID = node->ID();
  m.SID = node->SID();
  m.Name = node->Name();
  m.ServerAddress = node->ServerAddress();
  m.AgentPort = node->AgentPort();
  m.SubscriptionPort = node->SubscriptionPort();
  m.Protocol = node->Protocol().String();
  m.Status = node->Status().String();
  m.UserID = node->UserID();
  m.SortOrder = node->SortOrder();
  m.MuteNotification = node->MuteNotification();
  m.MaintenanceReason = node->MaintenanceReason();
  m.TokenHash = node->TokenHash();
  m.APIToken = node->GetAPIToken();
  m.AgentVersion = node->AgentVersion();
  m.Platform = node->AgentPlatform();
  m.Arch = node->AgentArch();
  m.Version = node->Version();
  m.CreatedAt = node->CreatedAt();
  m.UpdatedAt = node->UpdatedAt();
  return m;
}

// Results keep the order of rows. Each row looks only in the map of its own protocol, so an entry
// under the same ID in another map is ignored; with no entry the config stays unset and NodeOf
// runs all the same.
std::vector<dn::NodePtr> NodeMapperImpl::ToEntities(const std::vector<models::NodeModel>& rows,
                                                    const NodeProtocolConfigMaps& maps) const {
  std::vector<dn::NodePtr> nodes;
  nodes.reserve(rows.size());
  for (const models::NodeModel& row : rows) {
    NodeProtocolConfigs configs;
    const nvo::Protocol protocol(row.Protocol);
    // Copies the entry and leaves the map as it is.
    const auto take = [&row](const auto& map, auto& slot) {
      if (const auto it = map.find(row.ID); it != map.end()) slot = it->second;
    };
    // Kept apart from take because one entry fills two slots, the cipher and the plugin.
    if (protocol.IsShadowsocks()) {
      if (const auto it = maps.Shadowsocks.find(row.ID); it != maps.Shadowsocks.end()) {
        configs.Encryption = it->second.Encryption;
        configs.Plugin = it->second.Plugin;
      }
    } else if (protocol.IsTrojan()) {
      take(maps.Trojan, configs.Trojan);
    } else if (protocol.IsVLESS()) {
      take(maps.VLESS, configs.VLESS);
    } else if (protocol.IsVMess()) {
      take(maps.VMess, configs.VMess);
    } else if (protocol.IsHysteria2()) {
      take(maps.Hysteria2, configs.Hysteria2);
    } else if (protocol.IsTUIC()) {
      take(maps.TUIC, configs.TUIC);
    }
    try {
      nodes.push_back(NodeOf(row, configs));
    } catch (const std::exception&) {
      // Same wording as MapRows. Nodes built before the failure are dropped with the exception.
      errors::Wrap("failed to map model ID " + std::to_string(row.ID));
    }
  }
  return nodes;
}

std::vector<models::NodeModel> NodeMapperImpl::ToModels(const std::vector<dn::NodePtr>& nodes) const {
  std::vector<models::NodeModel> rows;
  rows.reserve(nodes.size());
  for (const dn::NodePtr& node : nodes) {
    // Null nodes are skipped, so positions need not match the input: a node, a null and a node
    // give two rows. The skip also keeps node->ID() in the catch valid.
    if (!node) continue;
    try {
      if (auto row = ToModel(node)) rows.push_back(std::move(*row));
    } catch (const std::exception&) {
      errors::Wrap("failed to map entity ID " + std::to_string(node->ID()));
    }
  }
  return rows;
}

}  // namespace tavok::infrastructure::persistence::mappers
