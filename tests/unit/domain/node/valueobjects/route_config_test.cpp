/*
 * Checks how routing rules and their final action are parsed, validated, compared and searched for
 * references to other nodes. An outbound type is either a preset word or a node reference; rules
 * carry one each, and a configuration holds an ordered list of rules plus a final action. The New
 * functions refuse bad outbound text at once, while the Reconstruct functions accept it and leave
 * the refusal to Validate, AddRule or SetRules, which lets the tests build broken values on
 * purpose.
 */
#include "internal/domain/node/valueobjects/route_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavok::domain::node::valueobjects {
namespace {

// Turns a thrown message into a return value. If nothing is thrown it returns a marker text, so a
// comparison with an expected message fails when the call is wrongly accepted.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A node reference needs the lower-case prefix and at least one character after it, so "node_"
// alone is nothing valid. NodeSID gives back the whole text with its prefix, "node_a" and not "a",
// and an empty string for anything that is no reference.
TEST(RouteConfig, OutboundTypes) {
  struct Case {
    std::string text;
    bool preset;
    bool node;
    std::string sid;
  };
  for (const Case& c :
       {Case{"direct", true, false, ""}, Case{"block", true, false, ""}, Case{"proxy", true, false, ""},
        Case{"node_a", false, true, "node_a"}, Case{"node_", false, false, ""}, Case{"Direct", false, false, ""},
        Case{"NODE_a", false, false, ""}, Case{"", false, false, ""}}) {
    const OutboundType o(c.text);
    EXPECT_EQ(o.IsPresetType(), c.preset) << c.text;
    EXPECT_EQ(o.IsNodeReference(), c.node) << c.text;
    EXPECT_EQ(o.IsValid(), c.preset || c.node) << c.text;
    EXPECT_EQ(o.NodeSID(), c.sid) << c.text;
  }
  // The same bad text is reported with a different prefix by each entry point, and only
  // ParseOutboundType adds the list of allowed values.
  EXPECT_EQ(ErrorOf([] { (void)ParseOutboundType(""); }),
            "invalid outbound type:  (must be 'direct', 'block', 'proxy', or node SID like 'node_xxx')");
  EXPECT_EQ(ErrorOf([] { (void)NewRouteRule(""); }), "invalid outbound type: ");
  EXPECT_EQ(ErrorOf([] { (void)NewRouteConfig("node_"); }), "invalid final action: node_");
}

TEST(RouteConfig, RulesAndValidation) {
  RouteConfig config = NewRouteConfig("direct");
  EXPECT_TRUE(config.IsEmpty());
  EXPECT_EQ(config.RuleCount(), 0u);
  EXPECT_TRUE(config.Rules().empty());

  // A rule without conditions is valid; HasConditions is information for the caller, not part of
  // validation.
  RouteRule bare = NewRouteRule("block");
  EXPECT_FALSE(bare.HasConditions());
  EXPECT_NO_THROW(bare.Validate());
  EXPECT_TRUE(NewRouteRule("proxy").WithPort({443}).HasConditions());
  EXPECT_TRUE(NewRouteRule("proxy").WithIPIsPrivate(true).HasConditions());

  config.AddRule(NewRouteRule("proxy").WithDomain({"a.com"}));
  // Built without validation, since NewRouteRule would already throw on "nowhere". The long run of
  // empty arguments leaves the conditions unset, so the outbound type is the only thing wrong.
  const RouteRule broken =
      ReconstructRouteRule({}, {}, {}, {}, {}, {}, false, {}, {}, {}, {}, {}, {}, {}, OutboundType("nowhere"));
  EXPECT_EQ(ErrorOf([&] { config.AddRule(broken); }), "invalid rule: invalid outbound type: nowhere");
  // A failed replacement keeps the rules there were.
  EXPECT_EQ(ErrorOf([&] {
              config.SetRules({NewRouteRule("direct"), broken});
            }),
            "invalid rule at index 1: invalid outbound type: nowhere");
  // Still the single a.com rule. The refused AddRule added nothing, and SetRules didn't keep the
  // valid rule at index 0 when index 1 failed, so the list is replaced as a whole or not at all.
  EXPECT_EQ(config.RuleCount(), 1u);
  EXPECT_EQ(ErrorOf([&] { config.SetFinalAction("Proxy"); }), "invalid final action: Proxy");
  EXPECT_EQ(config.FinalAction().String(), "direct");

  // The final action is reported before the rules.
  const RouteConfig stored = ReconstructRouteConfig({broken}, OutboundType("bad"));
  EXPECT_EQ(ErrorOf([&] { stored.Validate(); }), "invalid final action: bad");
  EXPECT_EQ(ErrorOf([] {
              ReconstructRouteConfig(
                  {ReconstructRouteRule({}, {}, {}, {}, {}, {}, false, {}, {}, {}, {}, {}, {}, {}, OutboundType("x"))},
                  OutboundType("proxy"))
                  .Validate();
            }),
            "invalid rule at index 0: invalid outbound type: x");

  // Rules() is a copy.
  auto copy = config.Rules();
  copy.clear();
  EXPECT_EQ(config.RuleCount(), 1u);
}

TEST(RouteConfig, ReferencedNodes) {
  // The result lists each node once, in order of first appearance, with rules before the final
  // action. Here the rules give node_b, then node_a after the skipped preset; the second node_b
  // and the final node_a add nothing. Reading the final action first would give node_a, node_b
  // instead.
  RouteConfig config = NewRouteConfig("node_a");
  config.SetRules({NewRouteRule("node_b"), NewRouteRule("direct"), NewRouteRule("node_a"), NewRouteRule("node_b")});
  EXPECT_EQ(config.GetReferencedNodeSIDs(), (std::vector<std::string>{"node_b", "node_a"}));
  EXPECT_TRUE(config.HasNodeReferences());

  RouteConfig plain = NewRouteConfig("proxy");
  plain.AddRule(NewRouteRule("block"));
  EXPECT_TRUE(plain.GetReferencedNodeSIDs().empty());
  EXPECT_FALSE(plain.HasNodeReferences());
  // A reference in the final action counts even when there are no rules.
  EXPECT_EQ(NewRouteConfig("node_x").GetReferencedNodeSIDs(), std::vector<std::string>{"node_x"});
}

TEST(RouteConfig, Equality) {
  // Lists are compared in order, so the same domains swapped make a different rule. An empty list
  // equals one that was never set.
  const RouteRule ab = NewRouteRule("proxy").WithDomain({"a", "b"});
  EXPECT_FALSE(ab.Equals(NewRouteRule("proxy").WithDomain({"b", "a"})));
  EXPECT_TRUE(NewRouteRule("proxy").Equals(NewRouteRule("proxy").WithDomain({})));
  EXPECT_FALSE(ab.Equals(NewRouteRule("direct").WithDomain({"a", "b"})));
  EXPECT_FALSE(NewRouteRule("proxy").WithSourcePort({1}).Equals(NewRouteRule("proxy").WithSourcePort({2})));

  RouteConfig one = NewRouteConfig("direct");
  one.AddRule(ab);
  RouteConfig two = NewRouteConfig("direct");
  two.AddRule(ab);
  EXPECT_TRUE(RouteConfigEquals(one, two));
  // The rules stay the same, so only the final action can make the two configurations differ.
  two.SetFinalAction("block");
  EXPECT_FALSE(RouteConfigEquals(one, two));
  // Both sides may be absent: two absent configurations are equal, and an absent one never equals
  // a present one.
  EXPECT_TRUE(RouteConfigEquals(std::nullopt, std::nullopt));
  EXPECT_FALSE(RouteConfigEquals(one, std::nullopt));
}

}  // namespace
}  // namespace tavok::domain::node::valueobjects
