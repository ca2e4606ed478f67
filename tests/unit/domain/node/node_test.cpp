/*
 * Tests the node entity from creation or reconstruction through its changes to the subscription
 * link, and the server address and metadata values it holds. A new node starts inactive at version
 * 1 with no ID; a stored one keeps its version. An accepted change normally raises the version by
 * one, while a refused one leaves it alone, so most tests read the version to see whether a call
 * counted. Times come from a manual clock, which has to be in scope before the code that reads the
 * time runs.
 */
#include "internal/domain/node/node.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/shared/utils/crypto.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::node {
namespace {

using std::chrono::seconds;

// Turns the outcome of a call into text so that tables can compare it. Only std::exception is
// caught; anything else escapes and fails the test. A call that returns normally gives "no error".
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

const Instant kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{8};

// A stored Shadowsocks node at version 3.
NodeRecord StoredRecord() {
  NodeRecord r;
  r.ID = 7;
  r.SID = "node_abcdefghijkl";
  r.Name = "HK 01";
  r.ServerAddress = vo::NewServerAddress("1.2.3.4");
  r.AgentPort = 8388;
  r.Protocol = vo::Protocol::Shadowsocks();
  r.EncryptionConfig = vo::NewEncryptionConfig("aes-256-gcm");
  r.Status = vo::NodeStatus::Active();
  // The hash must match the plain token below, since VerifyAPIToken still has to accept the token
  // once the plain copy is cleared.
  r.TokenHash = ::tavok::shared::utils::SHA256Hex("node_old-token");
  r.APIToken = "node_old-token";
  r.Version = 3;
  r.CreatedAt = r.UpdatedAt = kStart;
  return r;
}

// Goes through ReconstructNode, which accepts statuses and missing reasons that the node's own
// methods would refuse. That is how the tests reach "retired" and a maintenance node without a
// reason.
NodePtr Stored(std::string status = "active", std::optional<std::string> reason = std::nullopt) {
  NodeRecord r = StoredRecord();
  r.Status = vo::NodeStatus(std::move(status));
  r.MaintenanceReason = std::move(reason);
  return ReconstructNode(std::move(r));
}

// Valid as it stands, so a refusal test can spoil one field and know which one caused the message.
NewNodeParams TrojanParams() {
  NewNodeParams p;
  p.Name = "JP 01";
  p.ServerAddress = vo::NewServerAddress("example.com");
  p.AgentPort = 443;
  p.Protocol = vo::Protocol::Trojan();
  p.TrojanConfig = vo::NewTrojanConfig("password123", "tcp", "", "", false, "");
  return p;
}

std::string FixedSID() { return "node_ABCDEFGHIJKL"; }

TEST(Node, StatusMachine) {
  struct Case {
    std::string from;
    std::string action;
    std::string want_status;  // empty: refused
    std::string want_error;
    bool bumps;
  };
  // Repeating the current state is accepted without a version bump, except for exit, which is
  // refused outside maintenance. A status the machine does not know is refused and stays as it
  // was.
  const std::vector<Case> cases{
      {"inactive", "activate", "active", "", true},
      {"inactive", "deactivate", "inactive", "", false},
      {"inactive", "enter", "", "cannot enter maintenance mode from status inactive", false},
      {"inactive", "exit", "", "node is not in maintenance mode", false},
      {"active", "activate", "active", "", false},
      {"active", "deactivate", "inactive", "", true},
      {"active", "enter", "maintenance", "", true},
      {"active", "exit", "", "node is not in maintenance mode", false},
      {"maintenance", "activate", "active", "", true},
      {"maintenance", "deactivate", "inactive", "", true},
      {"maintenance", "enter", "maintenance", "", false},
      {"maintenance", "exit", "active", "", true},
      {"retired", "activate", "", "cannot activate node with status retired", false},
      {"retired", "deactivate", "", "cannot deactivate node with status retired", false},
      {"retired", "enter", "", "cannot enter maintenance mode from status retired", false},
  };
  const std::map<std::string, std::function<void(Node&)>> actions{
      {"activate", [](Node& n) { n.Activate(); }},
      {"deactivate", [](Node& n) { n.Deactivate(); }},
      {"enter", [](Node& n) { n.EnterMaintenance("disk swap"); }},
      {"exit", [](Node& n) { n.ExitMaintenance(); }},
  };
  // The clock is a minute past the stored time, so an UpdatedAt that moved can be told from one
  // that did not.
  testing::ManualClock clock(kStart + seconds(60));
  for (const Case& c : cases) {
    const std::string label = c.from + " / " + c.action;
    const std::optional<std::string> reason =
        c.from == "maintenance" ? std::optional<std::string>("old reason") : std::nullopt;
    NodePtr node = Stored(c.from, reason);
    const std::string error = ErrorOf([&] { actions.at(c.action)(*node); });
    if (c.want_status.empty()) {
      EXPECT_EQ(error, c.want_error) << label;
      EXPECT_EQ(node->Status().String(), c.from) << label;
    } else {
      EXPECT_EQ(error, "no error") << label;
      EXPECT_EQ(node->Status().String(), c.want_status) << label;
    }
    EXPECT_EQ(node->Version(), c.bumps ? 4 : 3) << label;
    EXPECT_EQ(node->UpdatedAt(), c.bumps ? clock.Now() : kStart) << label;
    // OriginalVersion stays at the version loaded from the record, however far Version moves on.
    EXPECT_EQ(node->OriginalVersion(), 3) << label;
  }
}

TEST(Node, MaintenanceReason) {
  NodePtr node = Stored("active");
  EXPECT_EQ(ErrorOf([&] { node->EnterMaintenance(""); }), "maintenance reason is required");
  node->EnterMaintenance("disk swap");
  EXPECT_EQ(node->MaintenanceReason(), "disk swap");
  // A second entry keeps the first reason, an empty one is refused anyway.
  node->EnterMaintenance("other");
  EXPECT_EQ(node->MaintenanceReason(), "disk swap");
  EXPECT_EQ(ErrorOf([&] { node->EnterMaintenance(""); }), "maintenance reason is required");
  // Activate keeps the reason, ExitMaintenance clears it.
  node->Activate();
  EXPECT_EQ(node->MaintenanceReason(), "disk swap");
  NodePtr other = Stored("maintenance", "r");
  other->ExitMaintenance();
  EXPECT_FALSE(other->MaintenanceReason().has_value());

  // Reconstruction lets the missing reason through; only Validate reports it.
  NodePtr broken = Stored("maintenance");
  EXPECT_EQ(ErrorOf([&] { broken->Validate(); }), "maintenance reason is required when in maintenance mode");
}

TEST(Node, ChangesAndVersions) {
  struct Case {
    std::string name;
    std::function<void(Node&)> change;
    bool bumps;
  };
  const std::vector<Case> cases{
      {"same name", [](Node& n) { n.UpdateName("HK 01"); }, false},
      {"new name", [](Node& n) { n.UpdateName("HK 02"); }, true},
      {"same port", [](Node& n) { n.UpdateAgentPort(8388); }, false},
      {"new port", [](Node& n) { n.UpdateAgentPort(8389); }, true},
      {"same address", [](Node& n) { n.UpdateServerAddress(vo::NewServerAddress(" 1.2.3.4 ")); }, false},
      {"new address", [](Node& n) { n.UpdateServerAddress(vo::NewServerAddress("::1")); }, true},
      {"no subscription port stays none", [](Node& n) { n.UpdateSubscriptionPort(std::nullopt); }, false},
      {"subscription port set", [](Node& n) { n.UpdateSubscriptionPort(443); }, true},
      {"same sort order still counts", [](Node& n) { n.UpdateSortOrder(0); }, true},
      {"mute", [](Node& n) { n.SetMuteNotification(false); }, true},
      {"owner", [](Node& n) { n.SetUserID(9); }, true},
      {"groups", [](Node& n) { n.SetGroupIDs({}); }, true},
      {"encryption", [](Node& n) { n.UpdateEncryption(vo::NewEncryptionConfig("aes-256-gcm")); }, true},
      {"metadata", [](Node& n) { n.UpdateMetadata(vo::NodeMetadata()); }, true},
      {"route", [](Node& n) { n.ClearRouteConfig(); }, true},
      {"clear token", [](Node& n) { n.ClearAPIToken(); }, false},
  };
  for (const Case& c : cases) {
    NodePtr node = Stored();
    c.change(*node);
    EXPECT_EQ(node->Version(), c.bumps ? 4 : 3) << c.name;
  }

  NodePtr node = Stored();
  EXPECT_EQ(ErrorOf([&] { node->UpdateName(""); }), "node name cannot be empty");
  EXPECT_EQ(ErrorOf([&] { node->UpdateAgentPort(0); }), "agent port cannot be zero");
  EXPECT_EQ(ErrorOf([&] { node->UpdateSubscriptionPort(0); }), "subscription port cannot be zero");
  EXPECT_EQ(ErrorOf([&] { node->UpdateTrojanConfig(std::nullopt); }),
            "cannot update trojan config for non-trojan protocol");
  EXPECT_EQ(ErrorOf([&] { node->UpdateTUICConfig(std::nullopt); }), "cannot update tuic config for non-tuic protocol");
  // ReconstructRouteConfig takes the unknown outbound without complaint, which leaves the refusal
  // to UpdateRouteConfig.
  vo::RouteConfig bad = vo::ReconstructRouteConfig({}, vo::OutboundType("nowhere"));
  EXPECT_EQ(ErrorOf([&] { node->UpdateRouteConfig(bad); }), "invalid route config: invalid final action: nowhere");
  // None of the refused calls above may leave a trace, so the version is still the stored 3.
  EXPECT_EQ(node->Version(), 3);

  // Setting 443 twice counts once, 3 to 4; removing it makes 5, and the effective port falls back
  // to the agent port.
  node->UpdateSubscriptionPort(443);
  node->UpdateSubscriptionPort(443);
  EXPECT_EQ(node->Version(), 4);
  node->UpdateSubscriptionPort(std::nullopt);
  EXPECT_EQ(node->Version(), 5);
  EXPECT_EQ(node->EffectiveSubscriptionPort(), 8388);
}

TEST(Node, Groups) {
  NodePtr node = Stored();
  EXPECT_TRUE(node->AddGroupID(3));
  EXPECT_FALSE(node->AddGroupID(3));
  EXPECT_TRUE(node->AddGroupID(7));
  EXPECT_TRUE(node->AddGroupID(9));
  // Three of the four adds were new, so 3 becomes 6. Below, removing the absent group 4 counts for
  // nothing and removing 7 makes 7.
  EXPECT_EQ(node->Version(), 6);
  EXPECT_FALSE(node->RemoveGroupID(4));
  EXPECT_TRUE(node->RemoveGroupID(7));
  EXPECT_EQ(node->GroupIDs(), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_TRUE(node->HasGroupID(9));
  EXPECT_FALSE(node->HasGroupID(7));
  EXPECT_EQ(node->Version(), 7);
}

TEST(Node, NewNode) {
  testing::ManualClock clock(kStart);
  // The SID generator is passed in, which keeps the SID predictable here and lets a later check
  // make it fail.
  NodePtr node = NewNode(TrojanParams(), FixedSID);
  EXPECT_EQ(node->ID(), 0u);
  EXPECT_EQ(node->SID(), "node_ABCDEFGHIJKL");
  EXPECT_TRUE(node->Status().IsInactive());
  EXPECT_EQ(node->Version(), 1);
  // Zero means no version has been stored yet, while Version already stands at 1.
  EXPECT_EQ(node->OriginalVersion(), 0);
  EXPECT_EQ(node->CreatedAt(), kStart);
  EXPECT_EQ(node->UpdatedAt(), kStart);
  // "node_" and 43 characters of unpadded base64url, hashed as stored.
  EXPECT_EQ(node->GetAPIToken().size(), 48u);
  EXPECT_TRUE(node->GetAPIToken().starts_with("node_"));
  EXPECT_EQ(node->TokenHash(), ::tavok::shared::utils::SHA256Hex(node->GetAPIToken()));
  EXPECT_NO_THROW(node->Validate());

  // The ID can be given once and must not be zero. Setting it is not a change, so the version
  // stays at 1.
  EXPECT_EQ(ErrorOf([&] { node->SetID(0); }), "node ID cannot be zero");
  node->SetID(12);
  EXPECT_EQ(ErrorOf([&] { node->SetID(13); }), "node ID is already set");
  EXPECT_EQ(node->Version(), 1);

  struct Refusal {
    std::string name;
    std::function<void(NewNodeParams&)> edit;
    std::string message;
  };
  // Each edit spoils one field of valid Trojan parameters. Switching the protocol leaves the
  // Trojan config in place, and the message is about the config the new protocol lacks.
  const std::vector<Refusal> refusals{
      {"name", [](NewNodeParams& p) { p.Name.clear(); }, "node name is required"},
      {"agent port", [](NewNodeParams& p) { p.AgentPort = 0; }, "agent port is required"},
      {"subscription port 0", [](NewNodeParams& p) { p.SubscriptionPort = 0; }, "subscription port cannot be zero"},
      {"protocol", [](NewNodeParams& p) { p.Protocol = vo::Protocol("wireguard"); }, "invalid protocol: wireguard"},
      {"trojan config", [](NewNodeParams& p) { p.TrojanConfig.reset(); },
       "trojan config is required for Trojan protocol"},
      {"shadowsocks method", [](NewNodeParams& p) { p.Protocol = vo::Protocol::Shadowsocks(); },
       "encryption config is required for Shadowsocks protocol"},
      {"vless", [](NewNodeParams& p) { p.Protocol = vo::Protocol::VLESS(); },
       "vless config is required for VLESS protocol"},
      {"vmess", [](NewNodeParams& p) { p.Protocol = vo::Protocol::VMess(); },
       "vmess config is required for VMess protocol"},
      {"hysteria2", [](NewNodeParams& p) { p.Protocol = vo::Protocol::Hysteria2(); },
       "hysteria2 config is required for Hysteria2 protocol"},
      {"tuic", [](NewNodeParams& p) { p.Protocol = vo::Protocol::TUIC(); },
       "tuic config is required for TUIC protocol"},
      {"route", [](NewNodeParams& p) { p.RouteConfig = vo::ReconstructRouteConfig({}, vo::OutboundType("x")); },
       "invalid route config: invalid final action: x"},
  };
  for (const Refusal& r : refusals) {
    NewNodeParams p = TrojanParams();
    r.edit(p);
    EXPECT_EQ(ErrorOf([&] { (void)NewNode(p, FixedSID); }), r.message) << r.name;
  }
  // An exception from the generator is passed on with a prefix, keeping its own text.
  EXPECT_EQ(
      ErrorOf([] { (void)NewNode(TrojanParams(), []() -> std::string { throw std::runtime_error("no entropy"); }); }),
      "failed to generate SID: no entropy");
}

TEST(Node, ReconstructNode) {
  struct Refusal {
    std::string name;
    std::function<void(NodeRecord&)> edit;
    std::string message;
  };
  // A record needs its ID, SID and token hash, which NewNode supplies itself or leaves for later.
  for (const Refusal& r : std::vector<Refusal>{
           {"id", [](NodeRecord& n) { n.ID = 0; }, "node ID cannot be zero"},
           {"sid", [](NodeRecord& n) { n.SID.clear(); }, "node SID is required"},
           {"name", [](NodeRecord& n) { n.Name.clear(); }, "node name is required"},
           {"port", [](NodeRecord& n) { n.AgentPort = 0; }, "agent port is required"},
           {"hash", [](NodeRecord& n) { n.TokenHash.clear(); }, "token hash is required"},
           {"protocol", [](NodeRecord& n) { n.Protocol = vo::Protocol(""); }, "invalid protocol: "},
       }) {
    NodeRecord rec = StoredRecord();
    r.edit(rec);
    EXPECT_EQ(ErrorOf([&] { (void)ReconstructNode(rec); }), r.message) << r.name;
  }
  // A stored port 0 is read as no subscription port.
  NodeRecord rec = StoredRecord();
  // NewNode refuses the same value, so the two ways of building a node differ here.
  rec.SubscriptionPort = 0;
  NodePtr node = ReconstructNode(rec);
  EXPECT_FALSE(node->SubscriptionPort().has_value());
  EXPECT_EQ(node->EffectiveSubscriptionPort(), 8388);
}

TEST(Node, Tokens) {
  NodePtr node = Stored();
  EXPECT_TRUE(node->VerifyAPIToken("node_old-token"));
  EXPECT_FALSE(node->VerifyAPIToken("node_old-token "));
  // Clearing drops only the plain text. The hash remains, so the agent's token goes on being
  // accepted.
  node->ClearAPIToken();
  EXPECT_EQ(node->GetAPIToken(), "");
  EXPECT_TRUE(node->VerifyAPIToken("node_old-token"));
  EXPECT_EQ(node->Version(), 3);

  // A new token replaces the hash as well, so the old one stops working at once, and this does
  // raise the version.
  const std::string fresh = node->GenerateAPIToken();
  EXPECT_EQ(node->GetAPIToken(), fresh);
  EXPECT_TRUE(node->VerifyAPIToken(fresh));
  EXPECT_FALSE(node->VerifyAPIToken("node_old-token"));
  EXPECT_EQ(node->Version(), 4);
}

TEST(Node, Derived) {
  testing::ManualClock clock(kStart);
  NodeRecord rec = StoredRecord();
  // The configured address wins, then the public IPv4. A public IPv6 alone is not used and the
  // result stays empty.
  rec.ServerAddress = vo::NewServerAddress("");
  rec.PublicIPv6 = "2001:db8::1";
  EXPECT_EQ(ReconstructNode(rec)->EffectiveServerAddress(), "");
  rec.PublicIPv4 = "5.6.7.8";
  EXPECT_EQ(ReconstructNode(rec)->EffectiveServerAddress(), "5.6.7.8");
  rec.ServerAddress = vo::NewServerAddress("example.com");
  EXPECT_EQ(ReconstructNode(rec)->EffectiveServerAddress(), "example.com");

  // A node never seen is offline. The limit is exclusive: seen 299 seconds ago is online, 300
  // seconds ago is not.
  EXPECT_FALSE(ReconstructNode(rec)->IsOnline());
  rec.LastSeenAt = kStart - seconds(299);
  EXPECT_TRUE(ReconstructNode(rec)->IsOnline());
  rec.LastSeenAt = kStart - seconds(300);
  EXPECT_FALSE(ReconstructNode(rec)->IsOnline());

  rec.UserID = 5;
  NodePtr owned = ReconstructNode(rec);
  EXPECT_TRUE(owned->IsUserOwned());
  EXPECT_TRUE(owned->IsOwnedBy(5));
  EXPECT_FALSE(owned->IsOwnedBy(6));
  // A node without an owner must not match user id 0.
  EXPECT_FALSE(Stored()->IsOwnedBy(0));
}

TEST(Node, SubscriptionURI) {
  NodeRecord rec = StoredRecord();
  rec.ServerAddress = vo::NewServerAddress("2001:db8::1");
  rec.SubscriptionPort = 443;
  // The part before the @ is base64 of "aes-256-gcm:secret". The IPv6 address gets brackets, the
  // subscription port 443 is used instead of the agent port 8388, and the space in the name
  // becomes %20.
  EXPECT_EQ(ReconstructNode(rec)->GenerateSubscriptionURI("secret", "HK 01"),
            "ss://YWVzLTI1Ni1nY206c2VjcmV0@[2001:db8::1]:443#HK%2001");

  NodePtr trojan = NewNode(TrojanParams(), FixedSID);
  // For Trojan the password comes from the node's config and the argument has no effect. The # in
  // the name must be escaped, or it would read as part of the fragment syntax.
  EXPECT_EQ(trojan->GenerateSubscriptionURI("ignored", "JP #1"),
            "trojan://password123@example.com:443?type=tcp&security=tls#JP%20%231");

  rec.Protocol = vo::Protocol::Trojan();
  // The lambda covers both reconstruction and the link, so the check does not show which of the
  // two refuses.
  EXPECT_EQ(ErrorOf([&] { (void)ReconstructNode(rec)->GenerateSubscriptionURI("p", ""); }),
            "trojan config is required for Trojan protocol");
  rec.Protocol = vo::Protocol::VMess();
  EXPECT_EQ(ErrorOf([&] { (void)ReconstructNode(rec)->GenerateSubscriptionURI("p", ""); }),
            "unsupported protocol: vmess");
}

TEST(ServerAddress, Parsing) {
  struct Case {
    std::string input;
    std::string want;  // "!" + message when refused
  };
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(62, 'd');  // 254 characters
  // Empty input is allowed, but blanks alone are refused, so emptiness is judged before trimming.
  // Trimming also removes Unicode spaces such as U+00A0. Of the long names, 254 characters are
  // refused and 253 accepted.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"  1.2.3.4\t", "1.2.3.4"},
           {"\u00a0example.com\u3000", "example.com"},
           {"localhost", "localhost"},
           {"2001:db8::1", "2001:db8::1"},
           {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
           {"a-b.example.com", "a-b.example.com"},
           {"   ", "!invalid server address: "},
           {"fe80::1%eth0", "!invalid server address: fe80::1%eth0"},
           {"under_score.com", "!invalid server address: under_score.com"},
           {"-a.com", "!invalid server address: -a.com"},
           {"a-.com", "!invalid server address: a-.com"},
           {"example.com.", "!invalid server address: example.com."},
           {"[::1]", "!invalid server address: [::1]"},
           // The refusal shows a long address cut to 64 characters.
           {long_name, "!invalid server address: " + long_name.substr(0, 64) + "\u2026"},
           {long_name.substr(1), long_name.substr(1)},
       }) {
    const std::string got = ErrorOf([&] {
      const vo::ServerAddress a = vo::NewServerAddress(c.input);
      // Throwing the accepted value lets ErrorOf return either the address or the refusal as one
      // string; the "!" in the table tells which is expected.
      throw std::runtime_error(a.Value());
    });
    if (c.want.starts_with("!")) {
      EXPECT_EQ(got, c.want.substr(1)) << c.input;
    } else {
      EXPECT_EQ(got, c.want) << c.input;
    }
  }
  EXPECT_TRUE(vo::NewServerAddress("::1").IsIP());
  EXPECT_FALSE(vo::NewServerAddress("::1").IsDomain());
  EXPECT_TRUE(vo::NewServerAddress("example.com").IsDomain());
  EXPECT_FALSE(vo::IsIPAddress(std::string("1.2.3.4\0x", 9)));
}

TEST(NodeMetadata, Values) {
  const vo::NodeMetadata m = vo::NewNodeMetadata("", {"a", "b", "a"}, "d");
  EXPECT_EQ(m.DisplayName(), "Unknown");
  EXPECT_TRUE(m.HasTag("a"));
  EXPECT_FALSE(m.HasTag("A"));
  // Tags compare without regard to order but with their number: a, b, a equals b, a, a and differs
  // from a, b.
  EXPECT_TRUE(m.Equals(vo::NewNodeMetadata("", {"b", "a", "a"}, "d")));
  EXPECT_FALSE(m.Equals(vo::NewNodeMetadata("", {"a", "b"}, "d")));
  EXPECT_EQ(vo::NewNodeMetadata("HK", {}, "").DisplayName(), "HK");
}

}  // namespace
}  // namespace tavok::domain::node
