/*
 * Holds a node's routing rules with their final action and keeps invalid outbounds out of them.
 * The changing methods and the New functions test the outbound before they store or return
 * anything, whereas the Reconstruct functions fill the private fields directly, so their results
 * may be invalid until Validate is called. Validity rests on outbounds alone: matchers are stored
 * and compared but not checked. The configuration can also list the nodes that its rules and final
 * action point to.
 */
#include "internal/domain/node/valueobjects/route_config.hpp"

#include <algorithm>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

namespace {

// Both the text and the length of this prefix decide what counts as a node reference.
constexpr std::string_view kNodePrefix = "node_";

}  // namespace

bool OutboundType::IsPresetType() const { return value_ == "direct" || value_ == "block" || value_ == "proxy"; }

bool OutboundType::IsNodeReference() const {
  // The size test refuses the bare prefix: "node_" has 5 characters and fails, "node_a" has 6 and
  // passes. What follows the prefix is not checked, nor whether such a node exists.
  return value_.size() > kNodePrefix.size() && value_.starts_with(kNodePrefix);
}

OutboundType ParseOutboundType(std::string_view s) {
  OutboundType outbound{std::string(s)};
  if (!outbound.IsValid()) {
    throw errors::Error("invalid outbound type: " + ::tavok::shared::utils::Echo(s) +
                        " (must be 'direct', 'block', 'proxy', or node SID like 'node_xxx')");
  }
  return outbound;
}

RouteRule NewRouteRule(std::string_view outbound) {
  RouteRule rule;
  // A new rule starts with an empty outbound, which is invalid, so the outbound has to be set
  // before Validate runs.
  rule.outbound_ = OutboundType(std::string(outbound));
  rule.Validate();
  return rule;
}

// Most parameters share one type, so the compiler can't notice two lists passed in the wrong
// order; callers must keep exactly this order. A new matcher needs a place here, in HasConditions
// and in Equals.
RouteRule ReconstructRouteRule(StringList domain, StringList domain_suffix, StringList domain_keyword,
                               StringList domain_regex, StringList ip_cidr, StringList source_ip_cidr,
                               bool ip_is_private, StringList geo_ip, StringList geo_site, PortList port,
                               PortList source_port, StringList protocol, StringList network, StringList rule_set,
                               OutboundType outbound) {
  RouteRule rule;
  rule.domain_ = std::move(domain);
  rule.domain_suffix_ = std::move(domain_suffix);
  rule.domain_keyword_ = std::move(domain_keyword);
  rule.domain_regex_ = std::move(domain_regex);
  rule.ip_cidr_ = std::move(ip_cidr);
  rule.source_ip_cidr_ = std::move(source_ip_cidr);
  rule.ip_is_private_ = ip_is_private;
  rule.geo_ip_ = std::move(geo_ip);
  rule.geo_site_ = std::move(geo_site);
  rule.port_ = std::move(port);
  rule.source_port_ = std::move(source_port);
  rule.protocol_ = std::move(protocol);
  rule.network_ = std::move(network);
  rule.rule_set_ = std::move(rule_set);
  rule.outbound_ = std::move(outbound);
  return rule;
}

// The list is taken by value and moved in, so a caller that moves its own list avoids a copy. As
// with the other builders, an empty list removes the condition, and no check is run.
RouteRule& RouteRule::WithDomain(StringList domains) {
  domain_ = std::move(domains);
  return *this;
}
RouteRule& RouteRule::WithDomainSuffix(StringList suffixes) {
  domain_suffix_ = std::move(suffixes);
  return *this;
}
RouteRule& RouteRule::WithDomainKeyword(StringList keywords) {
  domain_keyword_ = std::move(keywords);
  return *this;
}
RouteRule& RouteRule::WithDomainRegex(StringList patterns) {
  domain_regex_ = std::move(patterns);
  return *this;
}
RouteRule& RouteRule::WithIPCIDR(StringList cidrs) {
  ip_cidr_ = std::move(cidrs);
  return *this;
}
RouteRule& RouteRule::WithSourceIPCIDR(StringList cidrs) {
  source_ip_cidr_ = std::move(cidrs);
  return *this;
}
RouteRule& RouteRule::WithIPIsPrivate(bool is_private) {
  ip_is_private_ = is_private;
  return *this;
}
RouteRule& RouteRule::WithGeoIP(StringList countries) {
  geo_ip_ = std::move(countries);
  return *this;
}
RouteRule& RouteRule::WithGeoSite(StringList categories) {
  geo_site_ = std::move(categories);
  return *this;
}
RouteRule& RouteRule::WithPort(PortList ports) {
  port_ = std::move(ports);
  return *this;
}
RouteRule& RouteRule::WithSourcePort(PortList ports) {
  source_port_ = std::move(ports);
  return *this;
}
RouteRule& RouteRule::WithProtocol(StringList protocols) {
  protocol_ = std::move(protocols);
  return *this;
}
RouteRule& RouteRule::WithNetwork(StringList networks) {
  network_ = std::move(networks);
  return *this;
}
RouteRule& RouteRule::WithRuleSet(StringList rule_sets) {
  rule_set_ = std::move(rule_sets);
  return *this;
}

// The outbound does not count as a condition, so a rule fresh from NewRouteRule gives false.
bool RouteRule::HasConditions() const {
  return ip_is_private_ || !domain_.empty() || !domain_suffix_.empty() || !domain_keyword_.empty() ||
         !domain_regex_.empty() || !ip_cidr_.empty() || !source_ip_cidr_.empty() || !geo_ip_.empty() ||
         !geo_site_.empty() || !port_.empty() || !source_port_.empty() || !protocol_.empty() || !network_.empty() ||
         !rule_set_.empty();
}

void RouteRule::Validate() const {
  if (!outbound_.IsValid()) throw errors::Error("invalid outbound type: " + outbound_.String());
}

bool RouteRule::Equals(const RouteRule& other) const {
  // Lists are compared element by element: ports {80, 443} and {443, 80} make two rules unequal,
  // although they name the same ports.
  return outbound_ == other.outbound_ && ip_is_private_ == other.ip_is_private_ && domain_ == other.domain_ &&
         domain_suffix_ == other.domain_suffix_ && domain_keyword_ == other.domain_keyword_ &&
         domain_regex_ == other.domain_regex_ && ip_cidr_ == other.ip_cidr_ &&
         source_ip_cidr_ == other.source_ip_cidr_ && geo_ip_ == other.geo_ip_ && geo_site_ == other.geo_site_ &&
         protocol_ == other.protocol_ && network_ == other.network_ && rule_set_ == other.rule_set_ &&
         port_ == other.port_ && source_port_ == other.source_port_;
}

RouteConfig NewRouteConfig(std::string_view final_action) {
  RouteConfig config;
  // Throws before anything is returned, so a caller never gets a configuration from here without a
  // valid final action.
  config.SetFinalAction(final_action);
  return config;
}

RouteConfig ReconstructRouteConfig(std::vector<RouteRule> rules, OutboundType final_action) {
  RouteConfig config;
  config.rules_ = std::move(rules);
  config.final_action_ = std::move(final_action);
  return config;
}

void RouteConfig::AddRule(const RouteRule& rule) {
  try {
    rule.Validate();
  } catch (const std::exception&) {
    // Wrap receives only the prefix, so it has to run inside the handler, where the exception
    // being handled is still current. It leaves by throwing; otherwise the invalid rule would be
    // stored below.
    errors::Wrap("invalid rule");
  }
  rules_.push_back(rule);
}

void RouteConfig::SetRules(std::vector<RouteRule> rules) {
  // The whole new list is tested before the old one is touched: if the rule at index 2 is invalid,
  // the error names index 2 and the earlier rules stay in place.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    try {
      rules[i].Validate();
    } catch (const std::exception&) {
      errors::Wrap("invalid rule at index " + std::to_string(i));
    }
  }
  rules_ = std::move(rules);
}

void RouteConfig::SetFinalAction(std::string_view action) {
  // Built and tested as a local value, so a refused action leaves the current one unchanged.
  OutboundType outbound{std::string(action)};
  if (!outbound.IsValid()) throw errors::Error("invalid final action: " + ::tavok::shared::utils::Echo(action));
  final_action_ = std::move(outbound);
}

void RouteConfig::Validate() const {
  // Matters for configurations from ReconstructRouteConfig, which may hold anything. When both the
  // final action and a rule are invalid, only the final action is reported.
  if (!final_action_.IsValid()) throw errors::Error("invalid final action: " + final_action_.String());
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    try {
      rules_[i].Validate();
    } catch (const std::exception&) {
      errors::Wrap("invalid rule at index " + std::to_string(i));
    }
  }
}

bool RouteConfig::Equals(const RouteConfig& other) const {
  return final_action_ == other.final_action_ && rules_ == other.rules_;
}

std::vector<std::string> RouteConfig::GetReferencedNodeSIDs() const {
  std::vector<std::string> sids;
  const auto add = [&sids](const OutboundType& outbound) {
    if (!outbound.IsNodeReference()) return;
    // The linear search keeps first-seen order without a second container. Rules to "node_b",
    // "direct", "node_a" and "node_b" with final action "node_a" give "node_b", "node_a".
    if (std::find(sids.begin(), sids.end(), outbound.String()) == sids.end()) sids.push_back(outbound.String());
  };
  for (const RouteRule& rule : rules_) add(rule.Outbound());
  add(final_action_);
  return sids;
}

// Builds the full list on each call, so a caller that needs the ids as well should ask for them
// once and test that list.
bool RouteConfig::HasNodeReferences() const { return !GetReferencedNodeSIDs().empty(); }

bool RouteConfigEquals(const std::optional<RouteConfig>& a, const std::optional<RouteConfig>& b) {
  // Here at least one side is absent, so the result is true only if both are. Past this line both
  // can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

}  // namespace tavok::domain::node::valueobjects
