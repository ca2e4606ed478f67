// The forward rule's view as a value (single answers) and as text (list
// pages): the same members, omissions and number forms.
#include "internal/application/forward/dto/forward_rule_dto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::forward::dto {
namespace {

// Pins the JSON text of a forward rule view by running two writers over one table: AppendJSON,
// which fills a string, and the conversion to an ordered JSON value that DumpJSON then prints.
// Both results are compared with the same expected text, so the writers must agree on member
// order, on which unset members are left out, and on escapes and number forms. The table pairs a
// default view with a filled one that carries the edge values.
TEST(ForwardRuleDTOTest, TextAndValueFormsWriteTheSameBytes) {
  ForwardRuleDTO full;
  full.ID = "fr_a";
  full.AgentID = "fa_b";
  // Beyond the signed 64-bit range: a writer going through a signed integer or a double could not
  // give back 18446744073709551615.
  full.UserID = std::numeric_limits<std::uint64_t>::max();
  full.RuleType = "chain";
  full.ExitAgentID = "fa_exit";
  full.ChainAgentIDs = {"fa_1", "fa_2"};
  // Given with fa_2 first, while the expected text has fa_1 first: ports are written in key order.
  full.ChainPortConfig = {{"fa_2", 65535}, {"fa_1", 1}};
  full.Name = "<b>\"rule\"</b> \xE2\x80\xA8 \xff";
  full.ListenPort = 443;
  full.TargetAddress = "10.0.0.1";
  full.TargetPort = 8443;
  full.TargetNodeID = "node_x";
  full.BindIP = "0.0.0.0";
  full.IPVersion = "ipv4";
  full.Protocol = "tcp";
  full.Status = "enabled";
  full.UploadBytes = std::numeric_limits<std::int64_t>::min();
  full.DownloadBytes = std::numeric_limits<std::int64_t>::max();
  full.TotalBytes = -1;
  full.CreatedAt = "2024-05-01T08:09:10Z";
  full.UpdatedAt = "2024-05-01T08:09:11Z";
  // A whole multiplier keeps its fraction in the text, 1.0 and not 1.
  full.TrafficMultiplier = 1.0;
  full.EffectiveTrafficMultiplier = 0.1;
  full.NodeCount = -2;
  full.IsAutoMultiplier = true;
  full.SortOrder = 7;
  full.TargetNodeServerAddress = "edge.example";
  // Set but empty, so it is written as an empty string, while the default view omits the member:
  // being set decides, not the content. TunnelHops at 0 follows the same rule.
  full.TargetNodePublicIPv4 = "";
  full.TargetNodePublicIPv6 = "2001:db8::1";
  full.Role = "entry";
  full.TunnelType = "ws";
  full.TunnelHops = 0;
  full.HopMode = "ws";
  full.InboundMode = "tcp";
  full.OutboundMode = "tls";
  full.SyncStatus = "synced";
  full.RunStatus = "running";
  full.TotalAgents = 3;
  full.HealthyAgents = 2;
  full.StatusUpdatedAt = 1714550950;
  full.StatusMessage = "ok";
  full.ChainPosition = 1;
  full.IsLastInChain = true;
  full.NextHopAgentID = "fa_2";
  full.NextHopAddress = "relay.example";
  full.NextHopWsPort = 80;
  full.NextHopTlsPort = 443;
  full.NextHopPort = 1;
  full.NextHopConnectionToken = "tok";
  full.GroupSIDs = {"rg_1"};

  struct Case {
    const char* name;
    ForwardRuleDTO dto;
    std::string want;
  };
  // The remark is unset in both views yet written as an empty string, unlike user_id or bind_ip,
  // which disappear when unset.
  const Case cases[] = {
      {"nothing set", ForwardRuleDTO{},
       R"({"id":"","agent_id":"","rule_type":"","name":"","listen_port":0,"ip_version":"","protocol":"","status":"",)"
       R"("remark":"","upload_bytes":0,"download_bytes":0,"total_bytes":0,"created_at":"","updated_at":"",)"
       R"("effective_traffic_multiplier":0.0,"node_count":0,"is_auto_multiplier":false,"sort_order":0})"},
      {"every member", full,
       R"({"id":"fr_a","agent_id":"fa_b","user_id":18446744073709551615,"rule_type":"chain",)"
       R"("exit_agent_id":"fa_exit","chain_agent_ids":["fa_1","fa_2"],"chain_port_config":{"fa_1":1,"fa_2":65535},)"
       R"("name":"\u003cb\u003e\"rule\"\u003c/b\u003e \u2028 \ufffd","listen_port":443,"target_address":"10.0.0.1",)"
       R"("target_port":8443,"target_node_id":"node_x","bind_ip":"0.0.0.0","ip_version":"ipv4","protocol":"tcp",)"
       R"("status":"enabled","remark":"","upload_bytes":-9223372036854775808,"download_bytes":9223372036854775807,)"
       R"("total_bytes":-1,"created_at":"2024-05-01T08:09:10Z","updated_at":"2024-05-01T08:09:11Z",)"
       R"("traffic_multiplier":1.0,"effective_traffic_multiplier":0.1,"node_count":-2,"is_auto_multiplier":true,)"
       R"("sort_order":7,"target_node_server_address":"edge.example","target_node_public_ipv4":"",)"
       R"("target_node_public_ipv6":"2001:db8::1","role":"entry","tunnel_type":"ws","tunnel_hops":0,)"
       R"("hop_mode":"ws","inbound_mode":"tcp","outbound_mode":"tls","sync_status":"synced","run_status":"running",)"
       R"("total_agents":3,"healthy_agents":2,"status_updated_at":1714550950,"status_message":"ok",)"
       R"("chain_position":1,"is_last_in_chain":true,"next_hop_agent_id":"fa_2","next_hop_address":"relay.example",)"
       R"("next_hop_ws_port":80,"next_hop_tls_port":443,"next_hop_port":1,"next_hop_connection_token":"tok",)"
       R"("group_sids":["rg_1"]})"},
  };
  for (const Case& c : cases) {
    std::string text;
    AppendJSON(text, c.dto);
    EXPECT_EQ(text, c.want) << c.name;
    // The ordered type keeps members in insertion order; plain nlohmann::json sorts them by key,
    // which would break the byte comparison.
    nlohmann::ordered_json value = c.dto;
    EXPECT_EQ(shared::utils::DumpJSON(value), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavok::application::forward::dto
