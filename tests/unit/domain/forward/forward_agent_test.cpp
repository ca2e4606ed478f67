/*
 * Tests the forward agent entity from creation, through loading a stored row, to later changes.
 * Agents come either from NewForwardAgent, which is handed an ID source and a token source, or
 * from ReconstructForwardAgent over StoredRecord. Both ways share kToken and its SHA-256 hash, so
 * the token issued at creation is also the one a loaded agent verifies. Refusals are compared by
 * exact message through ErrorOf, which answers "no error" when the call did not throw. Where times
 * matter, a ManualClock is set to kStart before the agent is built or changed.
 */
#include "internal/domain/forward/forward_agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::forward {
namespace {

using namespace ::tavok::testing::forward_fixtures;
using std::chrono::seconds;

// Equals what FixedToken builds for AgentSID(): "fwd_" + "fa_AGENT0000001" +
// "_signaturesignature00". Change one of the pieces here and it must change there as well, or the
// issued token no longer matches its hash.
const std::string kToken = "fwd_fa_AGENT0000001_signaturesignature00";

// Gives plain token, hash and nonce, in that order. The hash is that of kToken whatever sid is
// passed, so plain token and hash agree just for AgentSID().
AgentToken FixedToken(const std::string& sid) {
  return {"fwd_" + sid + "_signaturesignature00", ::tavok::shared::utils::SHA256Hex(kToken), "nonce-1"};
}

std::string AgentSID() { return "fa_AGENT0000001"; }

// A row that loads without error. It holds the token's hash and nonce but not the plain token, and
// sets neither a tunnel address nor a port range, so tests see the defaults for both.
ForwardAgentRecord StoredRecord() {
  ForwardAgentRecord r;
  r.ID = 3;
  r.SID = AgentSID();
  r.Name = "relay-1";
  r.TokenHash = ::tavok::shared::utils::SHA256Hex(kToken);
  r.TokenNonce = "nonce-1";
  r.Status = AgentStatus::Enabled();
  r.PublicAddress = "203.0.113.5";
  r.CreatedAt = r.UpdatedAt = kStart;
  return r;
}

// Five labels of 63 characters: 319 characters in all.
std::string LongHostName() {
  // The first label is made outside the loop so that the name does not start with a dot: 63 + 4 *
  // 64 = 319. Each label keeps to the 63 characters DNS allows, which leaves the total length as
  // the one unusual thing about the name.
  std::string name(63, 'x');
  for (int i = 0; i < 4; ++i) name += "." + std::string(63, 'x');
  return name;
}

TEST(NewForwardAgent, ChecksThenIssuesToken) {
  struct Case {
    std::string name, public_address, tunnel_address, error;
  };
  const std::string bad_public = "invalid public address format: must be a valid IP address or domain name";
  const std::string bad_tunnel = "invalid tunnel address format: must be a valid IP address or domain name";
  // The first row breaks two rules, an empty name and a bad address, and expects the message about
  // the name: this fixes the order of the checks. An empty public address is accepted, a trailing
  // dot is not.
  const std::vector<Case> cases{
      {"", "bad_address", "", "agent name is required"},
      {"a", "relay.example.", "", bad_public},
      {"a", "relay_1.example", "", bad_public},
      {"a", "localhost.", "", bad_public},
      {"a", "relay.example", "bad tunnel", bad_tunnel},
      {"a", "", "localhost", ""},
      {"a", "2001:db8::1", "10.0.0.2", ""},
      {"a", LongHostName(), "", ""},  // no length limit for agents
  };
  ::tavok::testing::ManualClock clock(kStart);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.public_address + " / " + c.tunnel_address);
    std::string error =
        ErrorOf([&] { NewForwardAgent(c.name, c.public_address, c.tunnel_address, "", AgentSID, FixedToken); });
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
  }

  const ForwardAgent a = NewForwardAgent("relay-1", "relay.example", "", "note", AgentSID, FixedToken);
  EXPECT_EQ(a.SID(), AgentSID());
  EXPECT_EQ(a.GetAPIToken(), kToken);
  EXPECT_EQ(a.TokenNonce(), "nonce-1");
  EXPECT_TRUE(a.HasToken());
  EXPECT_TRUE(a.IsEnabled());
  EXPECT_EQ(a.ID(), 0u);
  EXPECT_EQ(a.CreatedAt(), kStart);
  EXPECT_FALSE(a.LastSeenAt().has_value());
  EXPECT_TRUE(a.IsPortAllowed(1));
  // No tunnel address was given, so the public one stands in for it.
  EXPECT_EQ(a.GetEffectiveTunnelAddress(), "relay.example");

  // An exception from the ID source is passed on with a prefix that says which step failed.
  const SIDGenerator failing = []() -> std::string { throw ::tavok::shared::errors::Error("no entropy"); };
  EXPECT_EQ(ErrorOf([&] { NewForwardAgent("a", "", "", "", failing, FixedToken); }),
            "failed to generate SID: no entropy");
}

TEST(ReconstructForwardAgent, RefusesBrokenRows) {
  struct Case {
    std::string name;
    std::function<void(ForwardAgentRecord&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"id", [](auto& r) { r.ID = 0; }, "agent ID cannot be zero"},
      {"sid", [](auto& r) { r.SID = ""; }, "agent SID is required"},
      {"name", [](auto& r) { r.Name = ""; }, "agent name is required"},
      {"hash", [](auto& r) { r.TokenHash = ""; }, "token hash is required"},
      {"status", [](auto& r) { r.Status = AgentStatus("paused"); }, "invalid agent status: paused"},
  };
  // Each row spoils one field of a fresh valid record, so the message can come from that field
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardAgentRecord r = StoredRecord();
    c.change(r);
    EXPECT_EQ(ErrorOf([&] { ReconstructForwardAgent(r); }), c.error);
  }
  const ForwardAgent a = ReconstructForwardAgent(StoredRecord());
  EXPECT_FALSE(a.HasToken()) << "the plain token is never stored";
}

// Addresses an older build or a hand stored, which today's rules refuse,
// are read as stored (trimmed); only a written address is judged, and a
// change of anything else leaves them as they are.
TEST(ReconstructForwardAgent, TakesStoredAddressesAsStored) {
  ForwardAgentRecord r = StoredRecord();
  r.PublicAddress = " relay_1.example.com ";
  r.TunnelAddress = "-x";
  ForwardAgent a = ReconstructForwardAgent(r);
  EXPECT_EQ(a.PublicAddress(), "relay_1.example.com");
  EXPECT_EQ(a.TunnelAddress(), "-x");
  a.UpdateName("relay-2");
  EXPECT_EQ(a.PublicAddress(), "relay_1.example.com");
  // The refused names differ from the stored ones, so neither call can pass as a change to the
  // same value.
  EXPECT_EQ(ErrorOf([&] { a.UpdatePublicAddress("relay_2.example.com"); }),
            "invalid public address format: must be a valid IP address or domain name");
  EXPECT_EQ(ErrorOf([&] { a.UpdateTunnelAddress("-y"); }),
            "invalid tunnel address format: must be a valid IP address or domain name");
  a.UpdatePublicAddress("relay.example.com");
  EXPECT_EQ(a.PublicAddress(), "relay.example.com");
}

TEST(ForwardAgent, TokenAndOnlineChecks) {
  ::tavok::testing::ManualClock clock(kStart);
  ForwardAgent a = ReconstructForwardAgent(StoredRecord());
  EXPECT_TRUE(a.VerifyAPIToken(kToken));
  // Same length as the real token, with the last character turned from '0' to '1'.
  std::string one_off = kToken;
  one_off.back() = '1';
  EXPECT_FALSE(a.VerifyAPIToken(one_off));
  EXPECT_FALSE(a.VerifyAPIToken(""));

  a.SetAPIToken({"fwd_new", ::tavok::shared::utils::SHA256Hex("fwd_new"), "nonce-2"});
  EXPECT_FALSE(a.VerifyAPIToken(kToken)) << "the old token is replaced";
  EXPECT_TRUE(a.VerifyAPIToken("fwd_new"));
  EXPECT_EQ(a.TokenNonce(), "nonce-2");

  EXPECT_FALSE(a.IsOnline()) << "never seen";
  // An agent is online for less than 300 seconds after it was last seen: 299 still counts, 300
  // does not. The clock stands still, so the ages are exact.
  for (const auto& [ago, online] : std::vector<std::pair<int, bool>>{{0, true}, {299, true}, {300, false}}) {
    a.UpdateLastSeen(clock.Now() - seconds(ago));
    EXPECT_EQ(a.IsOnline(), online) << ago;
  }
}

TEST(ForwardAgent, Changes) {
  ::tavok::testing::ManualClock clock(kStart);
  ForwardAgent a = ReconstructForwardAgent(StoredRecord());
  const ForwardAgent before = a;
  clock.Advance(seconds(10));

  EXPECT_EQ(ErrorOf([&] { a.UpdateName(""); }), "agent name cannot be empty");
  EXPECT_EQ(ErrorOf([&] { a.UpdateTunnelAddress("a b"); }),
            "invalid tunnel address format: must be a valid IP address or domain name");
  // The first range is valid and the second is not. The message counts ranges from 1, and the
  // comparison below shows that the good range was not kept either.
  vo::PortRange second_bad{{{1000, 2000}, {0, 10}}};
  EXPECT_EQ(ErrorOf([&] { a.SetAllowedPortRange(second_bad); }), "port range 2: start port cannot be 0");
  // The address is the stored one and the agent is already enabled, so neither call has anything
  // to change.
  a.UpdatePublicAddress("203.0.113.5");
  a.Enable();
  EXPECT_EQ(a, before) << "failed or empty changes leave the agent alone";

  // The end of a range belongs to it: 2000 is allowed, 999 is not. Setting no range at all lifts
  // the limit again.
  a.SetAllowedPortRange(vo::PortRange{{{1000, 2000}}});
  EXPECT_EQ(a.UpdatedAt(), kStart + seconds(10));
  EXPECT_FALSE(a.IsPortAllowed(999));
  EXPECT_TRUE(a.IsPortAllowed(2000));
  a.SetAllowedPortRange(std::nullopt);
  EXPECT_TRUE(a.IsPortAllowed(999));

  // Agents take a negative sort order, which forward rules refuse.
  a.UpdateSortOrder(-5);
  EXPECT_EQ(a.SortOrder(), -5);
  a.UpdateTunnelAddress("tunnel.example");
  EXPECT_EQ(a.GetEffectiveTunnelAddress(), "tunnel.example");
  a.Disable();
  EXPECT_FALSE(a.IsEnabled());
  EXPECT_NO_THROW(a.Validate());
  EXPECT_EQ(ErrorOf([&] { a.SetID(4); }), "agent ID is already set");
}

}  // namespace
}  // namespace tavok::domain::forward
