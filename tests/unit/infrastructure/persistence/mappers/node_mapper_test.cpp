/*
 * Checks how node rows and the protocol settings kept beside them become entities and value
 * objects, and how they turn back into rows. Helpers build a valid row and a matching Shadowsocks
 * setting, and the tests alter copies of that row to reach a single rule at a time. Entities are
 * built from a row plus its settings, and the way back yields the row alone. The tests also fix
 * what null, empty and unreadable columns mean, the wording of errors, and the defaults filled in
 * before an insert.
 */
#include "internal/infrastructure/persistence/mappers/node_mapper.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::infrastructure::persistence::mappers {
namespace {

namespace dn = ::tavok::domain::node;
using nlohmann::json;

// Runs the call and returns the text of what it threw. A call that succeeds gives "no error", so a
// missing exception shows up as a failed comparison. Only exceptions derived from std::exception
// are caught.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The 5 milliseconds show that a time passes through the mapper without being cut to whole
// seconds.
const shared::Instant kCreated = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::milliseconds(5);

// A row that maps without error, for tests to spoil or extend. The optional columns, such as tags,
// groups, region and route, stay unset. Its id, 4, turns up again in the expected error texts and
// as a key of the configuration maps.
models::NodeModel NodeRow() {
  models::NodeModel m;
  m.ID = 4;
  m.SID = "node_abcdefghijkl";
  m.Name = "HK 01";
  m.ServerAddress = "1.2.3.4";
  m.AgentPort = 8388;
  m.Protocol = "shadowsocks";
  m.Status = "active";
  m.TokenHash = ::tavok::shared::utils::SHA256Hex("node_t");
  m.Version = 2;
  m.CreatedAt = m.UpdatedAt = kCreated;
  return m;
}

// Encryption only, with no plugin: enough for a node whose protocol is shadowsocks.
NodeProtocolConfigs Shadowsocks() {
  NodeProtocolConfigs c;
  c.Encryption = nvo::NewEncryptionConfig("aes-256-gcm");
  return c;
}

// Takes a record with nearly every field set to a differing value through entity, row and entity
// again, so that a column left out or swapped with another shows as a difference.
TEST(NodeMapper, FullRoundTrip) {
  const NodeMapperImpl mapper;
  nvo::RouteConfig route = nvo::NewRouteConfig("node_exit");
  route.SetRules({nvo::NewRouteRule("block").WithDomainSuffix({"ads.example"}).WithPort({80, 443}),
                  nvo::NewRouteRule("direct").WithIPIsPrivate(true), nvo::NewRouteRule("proxy")});
  dn::NodeRecord r;
  r.ID = 9;
  r.SID = "node_ZYXWVUTSRQPO";
  r.Name = "JP <1> & 2";
  r.ServerAddress = nvo::NewServerAddress("2001:db8::1");
  r.AgentPort = 443;
  r.SubscriptionPort = 8443;
  r.Protocol = nvo::Protocol::Trojan();
  r.TrojanConfig = nvo::NewTrojanConfig("placeholder", "ws", "h", "/p", false, "s");
  r.Status = nvo::NodeStatus::Maintenance();
  // The repeated tag must survive, since tags are a list and not a set. The description has no
  // column, so it is expected to come back empty.
  r.Metadata = nvo::NewNodeMetadata("Tokyo", {"fast", "jp", "fast"}, "never stored");
  r.GroupIDs = {3, 7};
  r.UserID = 12;
  r.TokenHash = ::tavok::shared::utils::SHA256Hex("node_x");
  r.APIToken = "node_x";
  r.SortOrder = -5;
  r.MuteNotification = true;
  r.MaintenanceReason = "disk";
  r.RouteConfig = route;
  r.AgentVersion = "1.2.3";
  r.Platform = "linux";
  r.Arch = "amd64";
  r.Version = 6;
  r.CreatedAt = kCreated;
  r.UpdatedAt = kCreated + std::chrono::seconds(1);
  const dn::NodePtr node = dn::ReconstructNode(r);

  const models::NodeModel row = *mapper.ToModel(node);
  // Tags are compared as parsed JSON, where spacing does not matter; the group ids below are
  // compared as exact text.
  EXPECT_EQ(json::parse(*row.Tags), json({"fast", "jp", "fast"}));
  EXPECT_EQ(*row.GroupIDs, "[3,7]");
  EXPECT_EQ(*row.Region, "Tokyo");
  // The exact text is checked, so key order is part of the expectation: rules come before
  // final_action, and outbound comes last in a rule. Conditions a rule does not set are left out
  // and not written as null.
  EXPECT_EQ(*row.RouteConfig,
            R"({"rules":[{"domain_suffix":["ads.example"],"port":[80,443],"outbound":"block"},)"
            R"({"ip_is_private":true,"outbound":"direct"},{"outbound":"proxy"}],"final_action":"node_exit"})");
  EXPECT_FALSE(row.LastSeenAt.has_value());

  NodeProtocolConfigs configs;
  configs.Trojan = r.TrojanConfig;
  // The node row does not carry the Trojan settings, so they are handed over beside it, as a
  // caller would after reading them separately.
  const dn::NodePtr back = mapper.ToEntity(row, configs);
  EXPECT_EQ(back->SID(), r.SID);
  EXPECT_EQ(back->Name(), r.Name);
  EXPECT_EQ(back->ServerAddress(), "2001:db8::1");
  EXPECT_EQ(back->SubscriptionPort(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(back->Status().String(), "maintenance");
  EXPECT_TRUE(back->Metadata().Equals(nvo::NewNodeMetadata("Tokyo", {"fast", "jp", "fast"}, "")));
  EXPECT_EQ(back->Metadata().Tags(), (std::vector<std::string>{"fast", "jp", "fast"}));
  EXPECT_EQ(back->Metadata().Description(), "");
  EXPECT_EQ(back->GroupIDs(), r.GroupIDs);
  EXPECT_EQ(back->UserID(), r.UserID);
  EXPECT_EQ(back->SortOrder(), -5);
  EXPECT_TRUE(back->MuteNotification());
  EXPECT_EQ(back->MaintenanceReason(), "disk");
  EXPECT_TRUE(nvo::RouteConfigEquals(back->RouteConfig(), route));
  EXPECT_EQ(back->TokenHash(), r.TokenHash);
  EXPECT_EQ(back->GetAPIToken(), "node_x");
  EXPECT_EQ(back->AgentVersion(), "1.2.3");
  EXPECT_EQ(back->Version(), 6);
  // The original version equals the loaded one: rebuilding an entity from its row does not count
  // as a change to it.
  EXPECT_EQ(back->OriginalVersion(), 6);
  EXPECT_EQ(back->CreatedAt(), r.CreatedAt);
  EXPECT_EQ(back->UpdatedAt(), r.UpdatedAt);
  EXPECT_TRUE(back->TrojanConfig()->Equals(*r.TrojanConfig));
}

// An empty list, region or route is stored as null and not as "[]" or "". The row starts with
// these columns unset, becomes an entity with empty values, and must give unset columns again. A
// missing row or entity maps to its own null in either direction.
TEST(NodeMapper, EmptyCollectionsAreNull) {
  const NodeMapperImpl mapper;
  const dn::NodePtr node = mapper.ToEntity(NodeRow(), Shadowsocks());
  const models::NodeModel row = *mapper.ToModel(node);
  EXPECT_FALSE(row.Tags.has_value());
  EXPECT_FALSE(row.GroupIDs.has_value());
  EXPECT_FALSE(row.Region.has_value());
  EXPECT_FALSE(row.RouteConfig.has_value());
  EXPECT_FALSE(node->HasRouteConfig());
  EXPECT_EQ(node->Metadata().Region(), "");
  EXPECT_EQ(mapper.ToEntity(std::nullopt, Shadowsocks()), nullptr);
  EXPECT_EQ(mapper.ToModel(nullptr), std::nullopt);
}

// A row that cannot be read names its node and the column at fault, so that
// a reader can tell it from a store that did not answer.
TEST(NodeMapper, BadRows) {
  struct Case {
    std::string name;
    std::function<void(models::NodeModel&)> edit;
    // Only the start of the error text, because the JSON library's own words may follow "failed to
    // unmarshal tags: ".
    std::string message;
    std::string field;
  };
  // Each edit breaks one column. Valid JSON is not enough: tags must be an array and not an
  // object, a group id cannot be negative, and port 70000 is above the 65535 limit.
  const std::vector<Case> cases{
      {"protocol", [](models::NodeModel& m) { m.Protocol = "wireguard"; }, "invalid protocol: wireguard", "protocol"},
      {"status", [](models::NodeModel& m) { m.Status = "retired"; }, "invalid node status: retired", "status"},
      {"tags", [](models::NodeModel& m) { m.Tags = "{\"a\":1}"; }, "failed to unmarshal tags: ", "tags"},
      {"group ids", [](models::NodeModel& m) { m.GroupIDs = "[3,-1]"; },
       "failed to unmarshal group_ids: ", "group_ids"},
      {"route", [](models::NodeModel& m) { m.RouteConfig = "{\"rules\":[{\"port\":[70000]}]}"; },
       "failed to unmarshal route_config: ", "route_config"},
      {"no public id", [](models::NodeModel& m) { m.SID.clear(); },
       "failed to reconstruct node entity: node SID is required", "sid"},
      {"name", [](models::NodeModel& m) { m.Name.clear(); }, "failed to reconstruct node entity: node name is required",
       "name"},
      {"token", [](models::NodeModel& m) { m.TokenHash.clear(); },
       "failed to reconstruct node entity: token hash is required", "token_hash"},
  };
  const NodeMapperImpl mapper;
  for (const Case& c : cases) {
    models::NodeModel row = NodeRow();
    c.edit(row);
    const std::string error = ErrorOf([&] { (void)mapper.ToEntity(row, Shadowsocks()); });
    EXPECT_TRUE(error.starts_with(c.message)) << c.name << ": " << error;
    // Runs the same mapping again to look for the typed error within what was thrown. The text is
    // meant for people; table, id and field are what code can act on.
    const auto unreadable = shared::errors::FindError<shared::db::UnreadableRow>(
        shared::errors::Capture([&] { (void)mapper.ToEntity(row, Shadowsocks()); }));
    ASSERT_TRUE(unreadable.has_value()) << c.name;
    EXPECT_EQ(unreadable->Table(), "nodes") << c.name;
    EXPECT_EQ(unreadable->ID(), row.ID) << c.name;
    EXPECT_EQ(unreadable->Field(), c.field) << c.name;
    // In a list the row's id is named.
    const std::string list_error = ErrorOf([&] { (void)mapper.ToEntities({NodeRow(), row}, {}); });
    EXPECT_TRUE(list_error.starts_with("failed to map model ID 4: " + c.message)) << c.name << ": " << list_error;
  }
}

TEST(NodeMapper, StoredValuesReadLeniently) {
  const NodeMapperImpl mapper;
  // These values would not be written today, yet reading them must work: refusing them would make
  // an existing node impossible to load.
  models::NodeModel row = NodeRow();
  row.ServerAddress = "  example.com ";
  // Zero is read as no subscription port, not as port 0.
  row.SubscriptionPort = 0;
  // An address today's rule refuses, written by an older build or by hand,
  // is the node's all the same.
  for (const std::string stored : {"edge_1.example.com", "bad host!"}) {
    models::NodeModel older = NodeRow();
    // Only the surrounding blanks are trimmed. The one inside "bad host!" stays, since the address
    // is not checked on the way in.
    older.ServerAddress = " " + stored + " ";
    EXPECT_EQ(mapper.ToEntity(older, Shadowsocks())->ServerAddress(), stored);
  }
  // An outbound of "node_" with nothing after the prefix and an empty final action both fall back
  // to direct, while "node_b" is kept. A null domain counts as not set.
  row.RouteConfig = R"({"rules":[{"outbound":"node_"},{"outbound":"node_b","domain":null}],"final_action":""})";
  const dn::NodePtr node = mapper.ToEntity(row, Shadowsocks());
  EXPECT_EQ(node->ServerAddress(), "example.com");
  EXPECT_FALSE(node->SubscriptionPort().has_value());
  ASSERT_TRUE(node->RouteConfig().has_value());
  EXPECT_EQ(node->RouteConfig()->FinalAction().String(), "direct");
  EXPECT_EQ(node->RouteConfig()->Rules()[0].Outbound().String(), "direct");
  EXPECT_EQ(node->RouteConfig()->Rules()[1].Outbound().String(), "node_b");
  // JSON as MySQL normalises it reads the same.
  row.GroupIDs = "[3, 7]";
  row.Tags = "[\"a\", \"b\"]";
  EXPECT_EQ(mapper.ToEntity(row, Shadowsocks())->GroupIDs(), (std::vector<std::uint64_t>{3, 7}));
}

// The maps are keyed by node id, and the node's protocol decides which map is consulted. Node 4 is
// Shadowsocks, so its entry in the Trojan map has no effect. Results keep the order of the rows.
TEST(NodeMapper, ListsTakeTheirProtocolsConfiguration) {
  const NodeMapperImpl mapper;
  models::NodeModel ss = NodeRow();
  models::NodeModel trojan = NodeRow();
  trojan.ID = 5;
  trojan.SID = "node_000000000005";
  trojan.Protocol = "trojan";
  // Has no entry in either map. It is still returned, with an empty encryption method, and the
  // list does not fail because of it.
  models::NodeModel bare = NodeRow();
  bare.ID = 6;
  bare.SID = "node_000000000006";
  NodeProtocolConfigMaps maps;
  maps.Shadowsocks.emplace(4, ShadowsocksConfigData{nvo::NewEncryptionConfig("aes-128-gcm"), nullptr});
  maps.Trojan.emplace(5, nvo::NewTrojanConfig("placeholder", "tcp", "", "", false, ""));
  // Not node 4's protocol: ignored.
  maps.Trojan.emplace(4, nvo::NewTrojanConfig("placeholder", "grpc", "svc", "", false, ""));
  const auto nodes = mapper.ToEntities({ss, trojan, bare}, maps);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]->EncryptionConfig().Method(), "aes-128-gcm");
  EXPECT_FALSE(nodes[0]->TrojanConfig().has_value());
  EXPECT_EQ(nodes[1]->TrojanConfig()->TransportProtocol(), "tcp");
  EXPECT_EQ(nodes[2]->EncryptionConfig().Method(), "");
  // A null entity is skipped, so three inputs give two rows, and positions in the result need not
  // match those in the input.
  EXPECT_EQ(mapper.ToModels({nodes[0], nullptr, nodes[1]}).size(), 2u);
}

TEST(NodeConfigMappers, Shadowsocks) {
  const ShadowsocksConfigMapperImpl mapper;
  const auto row = mapper.ToModel(4, nvo::NewEncryptionConfig("aes-256-gcm"),
                                  nvo::NewPluginConfig("obfs-local", nvo::PluginOpts{{"z", "1"}, {"a", "<&>"}}));
  EXPECT_EQ(row.NodeID, 4u);
  EXPECT_EQ(*row.Plugin, "obfs-local");
  // Braced pairs that each start with a string build a JSON object here, not an array. Comparing
  // parsed values leaves the key order open.
  EXPECT_EQ(json::parse(*row.PluginOpts), json({{"a", "<&>"}, {"z", "1"}}));
  const auto back = mapper.ToValueObjects(row);
  EXPECT_EQ(back->Encryption.Method(), "aes-256-gcm");
  EXPECT_EQ(back->Plugin->Opts(), (nvo::PluginOpts{{"a", "<&>"}, {"z", "1"}}));

  const auto no_opts = mapper.ToModel(4, nvo::NewEncryptionConfig("aes-256-gcm"), nvo::NewPluginConfig("p", {}));
  // Empty options are stored as null, though the plugin name itself is kept; reading such a row
  // gives empty options again.
  EXPECT_FALSE(no_opts.PluginOpts.has_value());
  const auto no_plugin = mapper.ToModel(4, nvo::NewEncryptionConfig("aes-256-gcm"), nullptr);
  EXPECT_FALSE(no_plugin.Plugin.has_value());

  models::ShadowsocksConfigModel stored;
  stored.EncryptionMethod = "aes-128-gcm";
  stored.Plugin = "p";
  EXPECT_TRUE(mapper.ToValueObjects(stored)->Plugin->Opts().empty());
  // An empty name means no plugin, and the options are then not parsed at all: "not json" causes
  // no error here but does once the name is "p".
  stored.Plugin = "";
  stored.PluginOpts = "not json";
  EXPECT_EQ(mapper.ToValueObjects(stored)->Plugin, nullptr);
  stored.Plugin = "p";
  EXPECT_TRUE(ErrorOf([&] { (void)mapper.ToValueObjects(stored); }).starts_with("failed to unmarshal plugin opts: "));
  // The options are still unreadable at this point, so getting the encryption error shows that the
  // method is checked first.
  stored.EncryptionMethod = "";
  EXPECT_EQ(ErrorOf([&] { (void)mapper.ToValueObjects(stored); }),
            "failed to create encryption config: unsupported encryption method: ");
  EXPECT_EQ(mapper.ToValueObjects(std::nullopt), std::nullopt);
}

TEST(NodeConfigMappers, PlaceholdersAndBandwidths) {
  // The password given here does not come back from the row. Reading takes it from the caller, and
  // an empty argument is replaced by the placeholder, so the value object always has one. The
  // other settings, such as AllowInsecure, do come from the row.
  const auto trojan = TrojanConfigMapperImpl().ToModel(1, nvo::NewTrojanConfig("real-secret", "tcp", "", "", true, ""));
  EXPECT_EQ(TrojanConfigMapperImpl().ToValueObject(trojan, kPlaceholderPassword)->Password(), "placeholder");
  EXPECT_EQ(TrojanConfigMapperImpl().ToValueObject(trojan, "")->Password(), "placeholder");
  EXPECT_TRUE(TrojanConfigMapperImpl().ToValueObject(trojan, "")->AllowInsecure());

  const auto tuic =
      TUICConfigMapperImpl().ToModel(1, nvo::NewTUICConfig("u", "p", "cubic", "quic", "h3", "", false, true));
  // Empty arguments give both the UUID and the password a placeholder of their own.
  const auto tuic_back = TUICConfigMapperImpl().ToValueObject(tuic, "", "");
  EXPECT_EQ(tuic_back->UUID(), "placeholder-uuid");
  EXPECT_EQ(tuic_back->Password(), "placeholder");
  EXPECT_EQ(tuic_back->UDPRelayMode(), "quic");

  const Hysteria2ConfigMapperImpl hy;
  // No upload limit and a download limit of 0 are different things: the first must stay null and
  // the second must stay 0, in both directions.
  auto unset = hy.ToModel(1, nvo::NewHysteria2Config("p1234567", "", "", "", std::nullopt, 0, "", false, ""));
  EXPECT_FALSE(unset->UpMbps.has_value());
  EXPECT_EQ(unset->DownMbps, std::optional<std::uint64_t>(0));
  const auto back = hy.ToValueObject(unset, kPlaceholderPassword);
  EXPECT_FALSE(back->UpMbps().has_value());
  EXPECT_EQ(back->DownMbps(), std::optional<std::int64_t>(0));
  // The column is unsigned and the value object signed. 2^63 is 9223372036854775808, one more than
  // the signed maximum, so it has to be refused and not turned negative.
  unset->UpMbps = std::uint64_t{1} << 63;
  EXPECT_EQ(ErrorOf([&] { (void)hy.ToValueObject(unset, ""); }),
            "up_mbps value 9223372036854775808 exceeds maximum safe integer value");

  // Stored rows pass through the same checks as new values: ws without a host fails, and the
  // mapper puts its own prefix before the reason.
  models::VLESSConfigModel vless;
  vless.TransportType = "ws";
  vless.Security = "none";
  EXPECT_EQ(ErrorOf([&] { (void)VLESSConfigMapperImpl().ToValueObject(vless); }),
            "failed to create VLESS config value object: host is required for ws transport");
  models::VMessConfigModel vmess;
  vmess.Security = "auto";
  vmess.TransportType = "tcp";
  vmess.AlterID = -2;
  EXPECT_EQ(ErrorOf([&] { (void)VMessConfigMapperImpl().ToValueObject(vmess); }),
            "failed to create vmess config value object: alterID must be non-negative, got -2");
  EXPECT_EQ(VMessConfigMapperImpl().ToModel(1, std::nullopt), std::nullopt);
}

// BeforeCreate fills the fields that a freshly made model leaves unset, so a row inserted without
// them still has values the mappers accept.
TEST(NodeConfigModels, InsertDefaults) {
  models::NodeModel node;
  node.BeforeCreate();
  EXPECT_EQ(node.Protocol, "shadowsocks");
  EXPECT_EQ(node.Status, "inactive");
  EXPECT_EQ(node.Version, 1);
  models::ShadowsocksConfigModel ss;
  ss.BeforeCreate();
  EXPECT_EQ(ss.EncryptionMethod, "aes-256-gcm");
  models::VLESSConfigModel vless;
  vless.BeforeCreate();
  // Joining both fields checks them in one comparison and shows both when it fails.
  EXPECT_EQ(vless.TransportType + "/" + vless.Security, "tcp/none");
  models::TUICConfigModel tuic;
  tuic.BeforeCreate();
  EXPECT_EQ(tuic.CongestionControl + "/" + tuic.UDPRelayMode, "bbr/native");
}

}  // namespace
}  // namespace tavok::infrastructure::persistence::mappers
