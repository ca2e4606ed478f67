#pragma once

// Forward rules for tests: valid creation parameters and stored rules of
// each type.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/forward/forward_rule.hpp"
#include "tests/support/errors.hpp"

namespace tavok::testing::forward_fixtures {

using namespace ::tavok::domain::forward;
// Named here as well: a `vo` of the including file's own namespace would
// otherwise be found before the one the directive brings.
namespace vo = ::tavok::domain::forward::valueobjects;

inline const Instant kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{8};

inline std::string ErrorOf(const std::function<void()>& f) { return ErrorText(f, "no error"); }

inline std::string FixedSID() { return "fr_ABCDEFGHIJKL"; }

// A valid "direct" rule from agent 1 to example.com:443.
inline NewForwardRuleParams DirectParams() {
  NewForwardRuleParams p;
  p.AgentID = 1;
  p.RuleType = vo::ForwardRuleType::Direct();
  p.Name = "web";
  p.ListenPort = 10001;
  p.TargetAddress = "example.com";
  p.TargetPort = 443;
  p.Protocol = vo::ForwardProtocol::TCP();
  return p;
}

// The names of rules or agents, in list order.
template <typename T>
std::vector<std::string> NamesOf(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.Name());
  return out;
}

// A stored rule of the given type from agent 1, chain agents as given (with
// ports 20000 + id for those in `ports`), target 10.0.0.1:80.
inline ForwardRuleRecord StoredRuleRecord(const std::string& type, std::vector<std::uint64_t> chain = {},
                                          std::vector<std::uint64_t> ports = {},
                                          std::optional<std::int64_t> hops = {}) {
  ForwardRuleRecord r;
  r.ID = 5;
  r.SID = "fr_stored00000";
  r.AgentID = 1;
  r.RuleType = vo::ForwardRuleType(type);
  if (type == "entry") r.ExitAgentID = 2;
  r.ChainAgentIDs = std::move(chain);
  for (const auto id : ports) r.ChainPortConfig[id] = static_cast<std::uint16_t>(20000 + id);
  r.TunnelHops = hops;
  r.Name = "stored";
  r.ListenPort = 10001;
  r.TargetAddress = "10.0.0.1";
  r.TargetPort = 80;
  r.IPVersion = vo::IPVersion::Auto();
  r.Protocol = vo::ForwardProtocol::TCP();
  r.Status = vo::ForwardStatus::Disabled();
  r.CreatedAt = r.UpdatedAt = kStart;
  return r;
}

inline ForwardRule StoredRule(const std::string& type, std::vector<std::uint64_t> chain = {},
                              std::vector<std::uint64_t> ports = {}, std::optional<std::int64_t> hops = {}) {
  return ReconstructForwardRule(StoredRuleRecord(type, std::move(chain), std::move(ports), hops));
}

}  // namespace tavok::testing::forward_fixtures
