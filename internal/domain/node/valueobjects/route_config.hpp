#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavok::domain::node::valueobjects {

// What happens to matching traffic: a preset ("direct", "block", "proxy")
// or a node reference ("node_" and at least one more character: send it on
// to that node). Exact and case-sensitive; anything else is invalid.
class OutboundType {
 public:
  OutboundType() = default;
  explicit OutboundType(std::string value) : value_(std::move(value)) {}

  bool IsPresetType() const;
  bool IsNodeReference() const;
  bool IsValid() const { return IsPresetType() || IsNodeReference(); }
  // The whole text (prefix included) of a node reference, else empty.
  std::string NodeSID() const { return IsNodeReference() ? value_ : std::string(); }
  const std::string& String() const { return value_; }
  friend bool operator==(const OutboundType&, const OutboundType&) = default;

 private:
  std::string value_;
};

// Throws errors::Error "invalid outbound type: <s> (must be 'direct',
// 'block', 'proxy', or node SID like 'node_xxx')".
OutboundType ParseOutboundType(std::string_view s);

using StringList = std::vector<std::string>;
using PortList = std::vector<std::uint16_t>;

// One routing rule: matchers (empty lists set no condition; the agent does
// the matching) and the outbound for traffic that matches.
class RouteRule {
 public:
  const StringList& Domain() const { return domain_; }
  const StringList& DomainSuffix() const { return domain_suffix_; }
  const StringList& DomainKeyword() const { return domain_keyword_; }
  const StringList& DomainRegex() const { return domain_regex_; }
  const StringList& IPCIDR() const { return ip_cidr_; }
  const StringList& SourceIPCIDR() const { return source_ip_cidr_; }
  bool IPIsPrivate() const { return ip_is_private_; }
  const StringList& GeoIP() const { return geo_ip_; }
  const StringList& GeoSite() const { return geo_site_; }
  const PortList& Port() const { return port_; }
  const PortList& SourcePort() const { return source_port_; }
  const StringList& Protocol() const { return protocol_; }
  const StringList& Network() const { return network_; }
  const StringList& RuleSet() const { return rule_set_; }
  const OutboundType& Outbound() const { return outbound_; }

  // Builders: each replaces its matcher and returns the same rule.
  RouteRule& WithDomain(StringList domains);
  RouteRule& WithDomainSuffix(StringList suffixes);
  RouteRule& WithDomainKeyword(StringList keywords);
  RouteRule& WithDomainRegex(StringList patterns);
  RouteRule& WithIPCIDR(StringList cidrs);
  RouteRule& WithSourceIPCIDR(StringList cidrs);
  RouteRule& WithIPIsPrivate(bool is_private);
  RouteRule& WithGeoIP(StringList countries);
  RouteRule& WithGeoSite(StringList categories);
  RouteRule& WithPort(PortList ports);
  RouteRule& WithSourcePort(PortList ports);
  RouteRule& WithProtocol(StringList protocols);
  RouteRule& WithNetwork(StringList networks);
  RouteRule& WithRuleSet(StringList rule_sets);

  // Any matcher list non-empty, or ipIsPrivate on.
  bool HasConditions() const;
  // Throws errors::Error "invalid outbound type: <outbound>"; the matchers
  // are not inspected.
  void Validate() const;
  // Same outbound, flag and lists (order matters).
  bool Equals(const RouteRule& other) const;
  friend bool operator==(const RouteRule& a, const RouteRule& b) { return a.Equals(b); }

  friend RouteRule NewRouteRule(std::string_view outbound);
  friend RouteRule ReconstructRouteRule(StringList domain, StringList domain_suffix, StringList domain_keyword,
                                        StringList domain_regex, StringList ip_cidr, StringList source_ip_cidr,
                                        bool ip_is_private, StringList geo_ip, StringList geo_site, PortList port,
                                        PortList source_port, StringList protocol, StringList network,
                                        StringList rule_set, OutboundType outbound);

 private:
  RouteRule() = default;
  StringList domain_;
  StringList domain_suffix_;
  StringList domain_keyword_;
  StringList domain_regex_;
  StringList ip_cidr_;
  StringList source_ip_cidr_;
  bool ip_is_private_ = false;
  StringList geo_ip_;
  StringList geo_site_;
  PortList port_;
  PortList source_port_;
  StringList protocol_;
  StringList network_;
  StringList rule_set_;
  OutboundType outbound_;
};

// A rule with no matcher. Throws errors::Error "invalid outbound type: <s>".
RouteRule NewRouteRule(std::string_view outbound);

// A rule from stored fields, untested: the caller decides what to do with an
// invalid outbound.
RouteRule ReconstructRouteRule(StringList domain, StringList domain_suffix, StringList domain_keyword,
                               StringList domain_regex, StringList ip_cidr, StringList source_ip_cidr,
                               bool ip_is_private, StringList geo_ip, StringList geo_site, PortList port,
                               PortList source_port, StringList protocol, StringList network, StringList rule_set,
                               OutboundType outbound);

// A node's routing rules, in order, and the final action for traffic that
// no rule matches. A failed change leaves the configuration as it was.
class RouteConfig {
 public:
  // A copy of the rules.
  std::vector<RouteRule> Rules() const { return rules_; }
  const OutboundType& FinalAction() const { return final_action_; }
  bool IsEmpty() const { return rules_.empty(); }
  std::size_t RuleCount() const { return rules_.size(); }

  // Throws errors::Error "invalid rule: <rule's error>".
  void AddRule(const RouteRule& rule);
  // Throws errors::Error "invalid rule at index <i>: <rule's error>" for the
  // first invalid rule.
  void SetRules(std::vector<RouteRule> rules);
  // Throws errors::Error "invalid final action: <action>".
  void SetFinalAction(std::string_view action);

  // The final action first, then each rule in order.
  void Validate() const;
  bool Equals(const RouteConfig& other) const;
  friend bool operator==(const RouteConfig& a, const RouteConfig& b) { return a.Equals(b); }

  // The node ids traffic is sent to, each once in first-seen order; the
  // final action comes after the rules.
  std::vector<std::string> GetReferencedNodeSIDs() const;
  bool HasNodeReferences() const;

  friend RouteConfig NewRouteConfig(std::string_view final_action);
  friend RouteConfig ReconstructRouteConfig(std::vector<RouteRule> rules, OutboundType final_action);

 private:
  RouteConfig() = default;
  std::vector<RouteRule> rules_;
  OutboundType final_action_;
};

// No rules. Throws errors::Error "invalid final action: <action>".
RouteConfig NewRouteConfig(std::string_view final_action);

// From stored parts, untested.
RouteConfig ReconstructRouteConfig(std::vector<RouteRule> rules, OutboundType final_action);

// Both absent is equal, exactly one absent is not.
bool RouteConfigEquals(const std::optional<RouteConfig>& a, const std::optional<RouteConfig>& b);

}  // namespace tavok::domain::node::valueobjects
