/*
 * Collects the nodes offered to a subscriber: the active nodes of a plan's groups, and copies of
 * nodes reached through forward rules, system-wide or the user's own. Node rows are read first,
 * protocol details are filled in next, and copies are cloned last, so a copy carries whatever
 * details its target had by then. Reading nodes also records their raw addresses, which the copy
 * step needs to judge a rule. Main queries throw on failure; optional ones are logged and cost
 * only details or copies. A separate look-up finds a node by token hash.
 */
#include "internal/infrastructure/adapters/node_repository_adapter.hpp"

#include <soci/soci.h>

#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/rule_targets.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/repository/node_config_repositories.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::adapters {

namespace {

namespace errors = ::tavok::shared::errors;
using application::node::dto::Node;
using application::node::usecases::NodeData;
using application::node::usecases::PlanNodes;
using application::node::usecases::UserCopies;
using shared::Context;

using IdList = std::vector<std::uint64_t>;
// The addresses of the nodes read, by id: where the forward rules that copy
// them send, as their agents are told.
using NodeTargets = std::unordered_map<std::uint64_t, application::forward::TargetNode>;

// Writes ids as a JSON array, {3, 7} as [3,7] and no ids as []. It serves as the JSON_OVERLAPS
// parameter and as readable ids in log entries.
std::string JSONIds(const IdList& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out.push_back(']');
  return out;
}

// The result is joined into the SQL text instead of being bound, which suits ids because they are
// numbers. The copy only changes the element type to the one IdList takes.
std::string InList(const IdList& ids) {
  return shared::db::IdList(std::vector<unsigned long long>(ids.begin(), ids.end()));
}

// The members of a plugin_opts object whose values are texts; anything else
// gives no options.
std::map<std::string, std::string> PluginOpts(const std::string& text) {
  std::map<std::string, std::string> out;
  try {
    const auto value = nlohmann::json::parse(text);
    if (!value.is_object()) return out;
    for (const auto& [key, item] : value.items()) {
      // A member that is not a text is passed over without losing its neighbours: {"a":"x","b":1}
      // gives just a.
      if (item.is_string()) out.emplace(key, item.get<std::string>());
    }
  } catch (const std::exception&) {
    // Text that does not parse counts as no options, so one bad row cannot fail the whole read.
    out.clear();
  }
  return out;
}

}  // namespace

// Holds the stores and the query steps. The steps take the caller's session and pass their results
// on through reference parameters, so the order of calls in GetPlanNodes and ReadUserCopies
// matters.
struct NodeRepositoryAdapter::Impl {
  std::shared_ptr<domain::node::NodeRepository> nodes;
  std::shared_ptr<domain::forward::Repository> forward_rules;
  std::shared_ptr<shared::db::Database> db;
  shared::logger::LoggerPtr log;
  std::shared_ptr<repository::VLESSConfigRepository> vless;
  std::shared_ptr<repository::VMessConfigRepository> vmess;
  std::shared_ptr<repository::Hysteria2ConfigRepository> hysteria2;
  std::shared_ptr<repository::TUICConfigRepository> tuic;

  IdList ReadGroups(soci::session& s, std::uint64_t plan_id) {
    IdList ids;
    unsigned long long id = 0;
    // soci binds by reference, so this copy has to live until the statement has run.
    const unsigned long long plan = plan_id;
    soci::statement st = (s.prepare << "SELECT id FROM resource_groups WHERE plan_id = :plan AND status = 'active' "
                                       "ORDER BY id",
                          soci::into(id), soci::use(plan, "plan"));
    st.execute(false);
    while (st.fetch()) ids.push_back(id);
    return ids;
  }

  // Active nodes, in sort order; `where` selects them. Their addresses go
  // into `targets`.
  std::vector<Node> ReadNodes(soci::session& s, const std::string& where, const std::string& json_param,
                              NodeTargets& targets) {
    std::vector<Node> out;
    unsigned long long id = 0;
    std::string name, address, protocol, token_hash, ipv4, ipv6;
    long long agent_port = 0, sub_port = 0;
    // These columns may be NULL. soci throws when a NULL arrives in a column bound without an
    // indicator, so a column that becomes nullable needs one too.
    soci::indicator sub_port_ind = soci::i_null, ipv4_ind = soci::i_null, ipv6_ind = soci::i_null;
    // The where text is pasted in as it stands and must be complete SQL. If it names :groups,
    // json_param must be non-empty, and the other way round.
    const std::string sql =
        "SELECT id, name, server_address, agent_port, subscription_port, protocol, token_hash, public_ipv4, "
        "public_ipv6 FROM nodes WHERE status = 'active' AND " +
        where + " ORDER BY sort_order ASC, id ASC";
    const auto prepare = [&] {
      return (s.prepare << sql, soci::into(id), soci::into(name), soci::into(address), soci::into(agent_port),
              soci::into(sub_port, sub_port_ind), soci::into(protocol), soci::into(token_hash),
              soci::into(ipv4, ipv4_ind), soci::into(ipv6, ipv6_ind));
    };
    // The parameter is bound only when there is one, since binding a name the SQL lacks would
    // fail. Both branches share the same column bindings through prepare.
    soci::statement st =
        json_param.empty() ? soci::statement(prepare()) : soci::statement((prepare(), soci::use(json_param, "groups")));
    st.execute(false);
    // Every fetch overwrites the same bound variables, so each row is copied into its own record
    // before the next one.
    while (st.fetch()) {
      Node n;
      n.ID = id;
      n.Name = name;
      // A node without a protocol counts as shadowsocks, and FillConfigs then looks for its
      // details under that name.
      n.Protocol = protocol.empty() ? "shadowsocks" : protocol;
      // The configured address wins, then the reported IPv4, then the IPv6. With none of them the
      // node is still returned, with its address left unset.
      if (!address.empty()) {
        n.ServerAddress = address;
      } else if (ipv4_ind == soci::i_ok && !ipv4.empty()) {
        n.ServerAddress = ipv4;
      } else if (ipv6_ind == soci::i_ok && !ipv6.empty()) {
        n.ServerAddress = ipv6;
      }
      // Without a subscription port of its own a node is reached on its agent port: NULL and 8388
      // give 8388.
      n.SubscriptionPort = static_cast<std::uint16_t>(sub_port_ind == soci::i_ok ? sub_port : agent_port);
      // Keeps the configured address and both public ones apart, without the fallback used above,
      // because a rule's IP version decides later which of them applies. The port is the agent
      // port, even where clients use another.
      targets[n.ID] =
          application::forward::TargetNode{address, ipv4_ind == soci::i_ok ? ipv4 : "",
                                           ipv6_ind == soci::i_ok ? ipv6 : "", static_cast<std::uint16_t>(agent_port)};
      n.TokenHash = token_hash;
      // A starting value for trojan nodes; FillTrojan replaces it when the node has a
      // configuration row.
      if (n.Protocol == "trojan") n.TransportProtocol = "tcp";
      out.push_back(std::move(n));
    }
    return out;
  }

  void FillShadowsocks(soci::session& s, std::vector<Node>& nodes, const IdList& ids) {
    unsigned long long node_id = 0;
    std::string method, plugin, opts;
    soci::indicator plugin_ind = soci::i_null, opts_ind = soci::i_null;
    // Maps an id to pointers into nodes, so nodes must not grow or move until the rows are read.
    // The list per id lets a node that occurs twice be filled in both places.
    std::unordered_map<std::uint64_t, std::vector<Node*>> by_id;
    for (auto& n : nodes) by_id[n.ID].push_back(&n);
    soci::statement st =
        (s.prepare << "SELECT node_id, encryption_method, plugin, CAST(plugin_opts AS CHAR) FROM "
                      "node_shadowsocks_configs WHERE deleted_at IS NULL AND node_id IN (" +
                          InList(ids) + ")",
         soci::into(node_id), soci::into(method), soci::into(plugin, plugin_ind), soci::into(opts, opts_ind));
    st.execute(false);
    while (st.fetch()) {
      for (Node* n : by_id[node_id]) {
        n->EncryptionMethod = method;
        // NULL becomes an empty text here. The indicator has to be asked, as the variable may
        // still hold the previous row's value.
        n->Plugin = plugin_ind == soci::i_ok ? plugin : "";
        if (opts_ind == soci::i_ok) n->PluginOpts = PluginOpts(opts);
      }
    }
  }

  void FillTrojan(soci::session& s, std::vector<Node>& nodes, const IdList& ids) {
    unsigned long long node_id = 0;
    std::string transport, host, path, sni;
    long long insecure = 0;
    soci::indicator host_ind = soci::i_null, path_ind = soci::i_null, sni_ind = soci::i_null;
    // As in FillShadowsocks, the pointers stay good only while nodes keeps its size.
    std::unordered_map<std::uint64_t, std::vector<Node*>> by_id;
    for (auto& n : nodes) by_id[n.ID].push_back(&n);
    soci::statement st = (s.prepare << "SELECT node_id, transport_protocol, host, path, sni, allow_insecure FROM "
                                       "node_trojan_configs WHERE deleted_at IS NULL AND node_id IN (" +
                                           InList(ids) + ")",
                          soci::into(node_id), soci::into(transport), soci::into(host, host_ind),
                          soci::into(path, path_ind), soci::into(sni, sni_ind), soci::into(insecure));
    st.execute(false);
    while (st.fetch()) {
      for (Node* n : by_id[node_id]) {
        n->TransportProtocol = transport;
        n->Host = host_ind == soci::i_ok ? host : "";
        n->Path = path_ind == soci::i_ok ? path : "";
        n->SNI = sni_ind == soci::i_ok ? sni : "";
        // The flag arrives as a number; anything but zero turns it on.
        n->AllowInsecure = insecure != 0;
      }
    }
  }

  // The configuration rows of the records' protocols, one query per
  // protocol present. `absorb`: a failed read leaves the records without
  // their details instead of failing the collection.
  // Returns false when a failure was absorbed.
  bool FillConfigs(const Context& ctx, soci::session& s, std::vector<Node>& nodes, bool absorb) {
    // Groups ids by protocol, so that a protocol no node uses costs no query. Nodes of a protocol
    // not handled below keep just their basic fields.
    std::map<std::string, IdList> by_protocol;
    for (const auto& n : nodes) by_protocol[n.Protocol].push_back(n.ID);
    bool complete = true;
    // Runs one protocol's read. A failure is logged either way; then it is thrown on unchanged, or
    // absorbed so that the remaining protocols are still read. Nodes filled before the failure
    // keep their details.
    const auto step = [&](const char* message, auto&& fn) {
      try {
        fn();
      } catch (...) {
        log->Error(message, "error", std::current_exception());
        if (!absorb) throw;
        complete = false;
      }
    };
    if (by_protocol.contains("shadowsocks")) {
      step("failed to query shadowsocks configs", [&] { FillShadowsocks(s, nodes, by_protocol["shadowsocks"]); });
    }
    if (by_protocol.contains("trojan")) {
      step("failed to query trojan configs", [&] { FillTrojan(s, nodes, by_protocol["trojan"]); });
    }
    // The four protocols with a repository of their own differ only in the store and the Node
    // member they fill, so both are passed in. A node without a configuration in the answer keeps
    // its member untouched.
    const auto fill = [&](const char* protocol, const char* message, auto& store, auto member) {
      if (!by_protocol.contains(protocol)) return;
      step(message, [&] {
        const auto configs = store->GetByNodeIDs(ctx, by_protocol[protocol]);
        for (auto& n : nodes) {
          if (n.Protocol != protocol) continue;
          if (const auto it = configs.find(n.ID); it != configs.end()) n.*member = it->second;
        }
      });
    };
    fill("vless", "failed to query vless configs", vless, &Node::VLESSConfig);
    fill("vmess", "failed to query vmess configs", vmess, &Node::VMessConfig);
    fill("hysteria2", "failed to query hysteria2 configs", hysteria2, &Node::Hysteria2Config);
    fill("tuic", "failed to query tuic configs", tuic, &Node::TUICConfig);
    return complete;
  }

  // Enabled agents among the ids, with a public address, by id.
  std::unordered_map<std::uint64_t, std::string> ReadAgents(soci::session& s, const IdList& ids) {
    std::unordered_map<std::uint64_t, std::string> out;
    // An empty list would leave nothing between the brackets of IN.
    if (ids.empty()) return out;
    unsigned long long id = 0;
    std::string address;
    soci::statement st = (s.prepare << "SELECT id, public_address FROM forward_agents WHERE status = 'enabled' AND "
                                       "id IN (" +
                                           InList(ids) + ") ORDER BY sort_order ASC",
                          soci::into(id), soci::into(address));
    st.execute(false);
    while (st.fetch()) out.emplace(id, address);
    return out;
  }

  // One copy per rule whose agent is enabled and has an address and whose
  // target is among the targets; other rules are passed over, and so are
  // those held back from their agents (the judgement of the rules' pulls and
  // pushes): a copy no agent serves would only fail in the client.
  std::vector<Node> Copies(const std::vector<domain::forward::ForwardRule>& rules,
                           const std::unordered_map<std::uint64_t, std::string>& agents,
                           const std::vector<Node>& targets, const NodeTargets& addresses) const {
    // Points into targets, which stays unchanged while the copies are made. With a repeated id the
    // first node is kept.
    std::unordered_map<std::uint64_t, const Node*> by_id;
    for (const auto& n : targets) by_id.emplace(n.ID, &n);
    std::vector<Node> out;
    for (const auto& rule : rules) {
      const auto agent = agents.find(rule.AgentID());
      // The agent map holds enabled agents only, so a missing entry covers disabled and unknown
      // ones alike. The target id is optional, and a rule without one has no node to copy.
      if (agent == agents.end() || agent->second.empty() || !rule.TargetNodeID()) continue;
      const auto target = by_id.find(*rule.TargetNodeID());
      if (target == by_id.end()) continue;
      // ReadNodes records an address for each node it returns, so the check runs for the targets
      // of both callers. A target without an entry would be copied unchecked.
      if (const auto address = addresses.find(target->first); address != addresses.end()) {
        // The address depends on the rule's IP version, so two rules to the same node can be
        // judged differently.
        const std::string effective =
            application::forward::ResolveNodeAddress(address->second, rule.IPVersion().String());
        if (auto refusal = application::forward::HeldBack(rule, effective)) {
          log->Debug("forward copy left out of the link: target is not public", "rule_id", rule.SID(), "target",
                     refusal->Details());
          continue;
        }
      }
      // Protocol, credentials and settings stay the target's, because the client still talks to
      // that node through the agent. Only the name, address and port change: a target on port 443
      // behind a rule listening on 20001 is offered on 20001.
      Node copy = *target->second;
      copy.Name = rule.Name();
      copy.ServerAddress = agent->second;
      copy.SubscriptionPort = rule.ListenPort();
      out.push_back(std::move(copy));
    }
    return out;
  }

  static IdList AgentIds(const std::vector<domain::forward::ForwardRule>& rules) {
    // The set removes repeats, as many rules can share an agent: 9, 4, 9 becomes 4, 9.
    std::set<std::uint64_t> ids;
    for (const auto& rule : rules) ids.insert(rule.AgentID());
    return IdList(ids.begin(), ids.end());
  }

  // Copies of the group nodes served by administrator rules of the groups.
  // Failures only cost the copies (and clear `complete`).
  std::vector<Node> SystemCopies(const Context& ctx, soci::session& s, const std::vector<Node>& group_nodes,
                                 const IdList& group_ids, const NodeTargets& addresses, bool& complete) {
    // Without a rule store or group nodes there is nothing to copy, and complete stays as it was,
    // since nothing failed.
    if (!forward_rules || group_nodes.empty()) return {};
    IdList node_ids;
    for (const auto& n : group_nodes) node_ids.push_back(n.ID);
    std::vector<domain::forward::ForwardRule> rules;
    try {
      rules = forward_rules->ListSystemRulesByTargetNodes(ctx, node_ids, group_ids);
    } catch (...) {
      log->Warn("failed to query system rules for nodes", "error", std::current_exception(), "group_ids",
                JSONIds(group_ids));
      // The group nodes are still good, so the caller keeps them and learns from the flag that
      // copies may be lacking.
      complete = false;
      return {};
    }
    if (rules.empty()) return {};
    std::unordered_map<std::uint64_t, std::string> agents;
    try {
      agents = ReadAgents(s, AgentIds(rules));
    } catch (...) {
      log->Warn("failed to query forward agents", "error", std::current_exception());
      complete = false;
      return {};
    }
    // Clones group_nodes as they are now, so their protocol details must already be filled in.
    return Copies(rules, agents, group_nodes, addresses);
  }

  // Copies served by the subscriber's own rules; failures are returned.
  std::vector<Node> ReadUserCopies(const Context& ctx, soci::session& s, std::uint64_t user_id,
                                   std::size_t& rule_count) {
    // Without a rule store the answer is empty and rule_count keeps the caller's value.
    if (!forward_rules) return {};
    const std::vector<domain::forward::ForwardRule> rules =
        errors::Observed([&] { return forward_rules->ListUserRulesForDelivery(ctx, user_id); },
                         shared::logger::OnFailure(log, "failed to query user forward rules", "user_id", user_id));
    // Counts all rules read, including those that give no copy later, so a caller can tell no
    // rules from no usable rules.
    rule_count = rules.size();
    if (rules.empty()) return {};
    const std::unordered_map<std::uint64_t, std::string> agents =
        errors::Observed([&] { return ReadAgents(s, AgentIds(rules)); },
                         shared::logger::OnFailure(log, shared::logger::Level::Warn, "failed to query forward agents"));
    // Several rules may point to one node, which is then read once and copied for each of them.
    std::set<std::uint64_t> target_ids;
    for (const auto& rule : rules) {
      if (rule.TargetNodeID()) target_ids.insert(*rule.TargetNodeID());
    }
    NodeTargets addresses;
    std::vector<Node> targets = errors::Observed(
        [&] {
          // Selected by id alone, so a target need not belong to the groups of the user's plan. It
          // must still be active, as ReadNodes asks for that itself; rules to other nodes give no
          // copy.
          return ReadNodes(s, "id IN (" + InList(IdList(target_ids.begin(), target_ids.end())) + ")", "", addresses);
        },
        shared::logger::OnFailure(log, "failed to query target nodes"));
    // Failures are absorbed here: a target whose details cannot be read is still copied, just
    // without them.
    FillConfigs(ctx, s, targets, true);
    return Copies(rules, agents, targets, addresses);
  }

  // The group nodes of a plan; nothing when it has no active group.
  std::vector<Node> GroupNodes(const Context& ctx, soci::session& s, std::uint64_t plan_id, IdList& group_ids,
                               NodeTargets& addresses, bool absorb_configs, bool& complete) {
    group_ids = errors::Observed([&] { return ReadGroups(s, plan_id); },
                                 shared::logger::OnFailure(log, "failed to query resource groups", "plan_id", plan_id));
    // GetPlanNodes takes its group count from group_ids, so a count of 0 tells a plan without
    // active groups from one whose groups have no nodes.
    if (group_ids.empty()) return {};
    const std::string groups = JSONIds(group_ids);
    // JSON_OVERLAPS holds when two arrays share an element: a node in groups [7,9] matches [3,7].
    // A node in several of the plan's groups is still one row and comes back once.
    std::vector<Node> nodes =
        errors::Observed([&] { return ReadNodes(s, "JSON_OVERLAPS(group_ids, :groups)", groups, addresses); },
                         shared::logger::OnFailure(log, "failed to query nodes by group", "group_ids", groups));
    // FillConfigs stands first so that it runs even when complete is already false; the other way
    // round && would skip it.
    complete = FillConfigs(ctx, s, nodes, absorb_configs) && complete;
    return nodes;
  }
};

NodeRepositoryAdapter::NodeRepositoryAdapter(std::shared_ptr<domain::node::NodeRepository> nodes,
                                             std::shared_ptr<domain::forward::Repository> forward_rules,
                                             std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log)
    : impl_(std::make_unique<Impl>()) {
  impl_->nodes = std::move(nodes);
  impl_->forward_rules = std::move(forward_rules);
  // The four repositories take copies of db and log, so both are moved into place only after the
  // last one is built.
  impl_->vless = repository::NewVLESSConfigRepository(db, log);
  impl_->vmess = repository::NewVMessConfigRepository(db, log);
  impl_->hysteria2 = repository::NewHysteria2ConfigRepository(db, log);
  impl_->tuic = repository::NewTUICConfigRepository(db, log);
  impl_->db = std::move(db);
  impl_->log = std::move(log);
}

// Defined here because Impl is a complete type only in this file, and deleting it through the
// pointer needs that.
NodeRepositoryAdapter::~NodeRepositoryAdapter() = default;

PlanNodes NodeRepositoryAdapter::GetPlanNodes(const Context& ctx, std::uint64_t plan_id, bool absorb_configs) {
  shared::db::Conn conn = shared::db::SessionFor(ctx, impl_->db, shared::db::Tx::Own);
  PlanNodes out;
  IdList group_ids;
  NodeTargets addresses;
  // Has to come before SystemCopies: it fills group_ids, addresses and the nodes to be cloned. One
  // flag gathers absorbed failures from both steps.
  out.GroupNodes = impl_->GroupNodes(ctx, *conn, plan_id, group_ids, addresses, absorb_configs, out.Complete);
  out.GroupCount = group_ids.size();
  out.SystemCopies = impl_->SystemCopies(ctx, *conn, out.GroupNodes, group_ids, addresses, out.Complete);
  return out;
}

UserCopies NodeRepositoryAdapter::GetUserCopies(const Context& ctx, std::uint64_t user_id) {
  shared::db::Conn conn = shared::db::SessionFor(ctx, impl_->db, shared::db::Tx::Own);
  UserCopies out;
  // UserCopies gets only the copies and the rule count; absorbed detail failures show up in the
  // log alone.
  out.Copies = impl_->ReadUserCopies(ctx, *conn, user_id, out.RuleCount);
  return out;
}

NodeData NodeRepositoryAdapter::GetByTokenHash(const Context& ctx, std::string_view token_hash) {
  // The hash is the seed of the node's server credentials: never logged.
  return errors::Observed(
      [&] {
        const auto node = impl_->nodes->GetByToken(ctx, token_hash);
        // Thrown inside the observed call, so an unknown hash is logged as a warning just like a
        // failed read.
        if (!node) throw errors::NewNotFoundError("node not found");
        return NodeData{node->ID(), node->SID(), node->Name(), node->TokenHash(), node->Status().String()};
      },
      shared::logger::OnFailure(impl_->log, shared::logger::Level::Warn, "failed to get node by token hash"));
}

}  // namespace tavok::infrastructure::adapters
