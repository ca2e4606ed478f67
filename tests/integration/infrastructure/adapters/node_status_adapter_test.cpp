// The node status hash against the real Redis: what a report writes, how
// long it lives, and the reads of one and of many nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>

#include "internal/infrastructure/adapters/node_report_adapters.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::adapters {
namespace {

using namespace std::chrono;
using application::node::NodeStatusUpdate;
using application::node::NodeSystemStatus;
using shared::Context;

// Checks the node status adapters by writing reports through the updater and reading them back
// twice: raw through the Redis client, to pin the stored text, and through the querier, to pin
// what callers get. Both adapters share one client, so raw commands and adapter calls see the same
// keys, named node:<id>:status. A raw command can therefore also prepare a state, such as a
// shortened expiry or a key of the wrong type, before an adapter is called. The time of a report
// comes from a ManualClock, while the expiry is counted by Redis itself.
class NodeStatusAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    client_ = cache::RedisClient::New(testing::ScratchRedisConfig());
    updater_ = std::make_unique<NodeSystemStatusUpdaterAdapter>(client_, logs_.Logger());
    querier_ = std::make_unique<NodeSystemStatusQuerierAdapter>(client_, logs_.Logger());
  }
  // Redis answers -1 for a key without an expiry and -2 for a missing key, so a lower bound on
  // this value also fails when the hash was never written or would live for ever.
  long long TTL(const std::string& key) { return client_->Do(ctx_, {"TTL", key}).AsInteger(); }

  // Declared first and so destroyed last: both adapters hold a logger taken from it.
  testing::LogCapture logs_;
  std::shared_ptr<cache::RedisClient> client_;
  std::unique_ptr<NodeSystemStatusUpdaterAdapter> updater_;
  std::unique_ptr<NodeSystemStatusQuerierAdapter> querier_;
  Context ctx_ = Context::Background();
};

TEST_F(NodeStatusAdapterTest, StoresEveryFieldWithTheServerTimeForFiveMinutes) {
  const shared::Instant now = sys_days(2024y / May / 1) + 8h + 500ms;
  // The adapter is never handed this clock; constructing it is enough to fix the time the report
  // is stamped with, so it must exist before the update and stay in scope. The extra 500 ms shows
  // that updated_at drops the fraction: 08:00:00.5 is stored as 1714550400.
  testing::ManualClock clock(now);
  NodeStatusUpdate update;
  update.CPUPercent = 12.5;
  update.MemoryUsed = 2048;
  update.Hostname = "edge-1";
  update.AgentVersion = "1.4.2";
  updater_->UpdateSystemStatus(ctx_, 17, update);

  const auto fields = client_->Do(ctx_, {"HGETALL", "node:17:status"}).AsArray();
  // HGETALL answers a flat list of field, value, field, value, so 67 fields make 134 elements.
  EXPECT_EQ(fields.size(), 2u * 67u);
  EXPECT_EQ(client_->Do(ctx_, {"HGET", "node:17:status", "updated_at"}).AsString(), "1714550400");
  EXPECT_EQ(client_->Do(ctx_, {"HGET", "node:17:status", "cpu_percent"}).AsString(), "12.50");
  // The expiry is 300 seconds; the bound leaves about five of them for a slow run.
  EXPECT_GT(TTL("node:17:status"), 295);

  const auto read = querier_->GetNodeSystemStatus(ctx_, 17);
  ASSERT_TRUE(read.has_value());
  NodeSystemStatus expected;
  // Assigns only the base part of the status, so every reported field is taken from the update and
  // UpdatedAt, which a report doesn't carry, is set on its own. The comparison can be exact
  // because 12.5 loses nothing when stored with two decimals.
  static_cast<NodeStatusUpdate&>(expected) = update;
  expected.UpdatedAt = 1714550400;
  EXPECT_EQ(*read, expected);

  // A later report pushes the expiry back to five minutes.
  client_->Do(ctx_, {"EXPIRE", "node:17:status", "200"});
  updater_->UpdateSystemStatus(ctx_, 17, update);
  // Had the second report left the expiry alone, at most 200 seconds would remain.
  EXPECT_GT(TTL("node:17:status"), 295);
}

// Every field of the hash in its stored form, byte for byte, for a report
// with the awkward values: fractions that round half way (in binary just
// under or over), a negative zero, the extremes of each integer, texts cut
// inside a character. Two nodes go in one batch, each hash whole.
TEST_F(NodeStatusAdapterTest, TheHashHoldsEveryFieldInItsStoredForm) {
  testing::ManualClock clock(sys_days(2024y / May / 1) + 8h);
  NodeStatusUpdate s;
  // Two decimals are rounded from the exact binary value, and true ties go to the even digit.
  // 12.345 lies just above the half and gives 12.35, 2.675 lies just below and gives 2.67, while
  // 0.125 and 0.375 are exact ties and give 0.12 and 0.38. Changing the formatting routine can
  // shift these by one in the last place.
  s.CPUPercent = 12.345;
  s.MemoryPercent = 0.125;
  s.MemoryUsed = 4123456789;
  s.MemoryTotal = std::numeric_limits<std::uint64_t>::max();
  s.DiskPercent = -0.005;
  s.UptimeSeconds = std::numeric_limits<std::int64_t>::min();
  s.LoadAvg1 = 2.675;
  s.LoadAvg5 = 1e20;
  s.LoadAvg15 = -0.0;
  s.TCPConnections = -1;
  s.PublicIPv4 = "203.0.113.7";
  // 31 letters and a two-byte character make 33 bytes. The cut falls between those two bytes, and
  // the half character is dropped whole, so 31 bytes are stored and the text stays valid UTF-8.
  // The hostname below does the same with a three-byte character after 254 letters.
  s.AgentVersion = std::string(31, 'v') + "\xC3\xA9";
  s.CPUModelName = "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz";
  s.CPUMHz = 2399.998;
  s.SwapPercent = 99.995;
  s.PSICPUSome = 0.375;
  s.Hostname = std::string(254, 'h') + "\xE2\x82\xAC";
  s.EntropyAvailable = 256;
  NodeStatusUpdate other;
  other.CPUCores = 2;
  // The batch holds pointers to the reports, so both must outlive the call.
  const application::node::NodeStatusWrite batch[] = {{41, &s}, {42, &other}};
  updater_->UpdateSystemStatuses(ctx_, batch);

  // Fields that were never set are listed too: a report writes zeros and empty texts instead of
  // leaving the field out.
  const std::map<std::string, std::string> want = {
      {"cpu_percent", "12.35"},
      {"memory_percent", "0.12"},
      {"memory_used", "4123456789"},
      {"memory_total", "18446744073709551615"},
      {"memory_avail", "0"},
      {"disk_percent", "-0.01"},
      {"disk_used", "0"},
      {"disk_total", "0"},
      {"uptime_seconds", "-9223372036854775808"},
      {"load_avg_1", "2.67"},
      {"load_avg_5", "100000000000000000000.00"},
      {"load_avg_15", "-0.00"},
      {"network_rx_bytes", "0"},
      {"network_tx_bytes", "0"},
      {"network_rx_rate", "0"},
      {"network_tx_rate", "0"},
      {"tcp_connections", "-1"},
      {"udp_connections", "0"},
      {"public_ipv4", "203.0.113.7"},
      {"public_ipv6", ""},
      {"agent_version", std::string(31, 'v')},
      {"platform", ""},
      {"arch", ""},
      {"cpu_cores", "0"},
      {"cpu_model_name", "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"},
      {"cpu_mhz", "2400.00"},
      {"swap_total", "0"},
      {"swap_used", "0"},
      {"swap_percent", "100.00"},
      {"disk_read_bytes", "0"},
      {"disk_write_bytes", "0"},
      {"disk_read_rate", "0"},
      {"disk_write_rate", "0"},
      {"disk_iops", "0"},
      {"psi_cpu_some", "0.38"},
      {"psi_cpu_full", "0.00"},
      {"psi_memory_some", "0.00"},
      {"psi_memory_full", "0.00"},
      {"psi_io_some", "0.00"},
      {"psi_io_full", "0.00"},
      {"network_rx_packets", "0"},
      {"network_tx_packets", "0"},
      {"network_rx_errors", "0"},
      {"network_tx_errors", "0"},
      {"network_rx_dropped", "0"},
      {"network_tx_dropped", "0"},
      {"sockets_used", "0"},
      {"sockets_tcp_in_use", "0"},
      {"sockets_udp_in_use", "0"},
      {"sockets_tcp_orphan", "0"},
      {"sockets_tcp_tw", "0"},
      {"processes_total", "0"},
      {"processes_running", "0"},
      {"processes_blocked", "0"},
      {"file_nr_allocated", "0"},
      {"file_nr_max", "0"},
      {"context_switches", "0"},
      {"interrupts", "0"},
      {"kernel_version", ""},
      {"hostname", std::string(254, 'h')},
      {"vm_page_in", "0"},
      {"vm_page_out", "0"},
      {"vm_swap_in", "0"},
      {"vm_swap_out", "0"},
      {"vm_oom_kill", "0"},
      {"entropy_available", "256"},
      {"updated_at", "1714550400"},
  };
  const auto reply = client_->Do(ctx_, {"HGETALL", "node:41:status"}).AsArray();
  std::map<std::string, std::string> got;
  // Takes the flat reply two elements at a time; testing i + 1 keeps an empty or odd-length reply
  // from being read past its end.
  for (std::size_t i = 0; i + 1 < reply.size(); i += 2) got[reply[i].AsString()] = reply[i + 1].AsString();
  for (const auto& [field, value] : want) EXPECT_EQ(got[field], value) << field;
  // A stored field that the table doesn't list would make the map larger than the table, so adding
  // a field to the hash means adding it here.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(client_->Do(ctx_, {"HGET", "node:42:status", "cpu_cores"}).AsString(), "2");
  // Only cpu_cores was set for this node, yet its hash has the full 67 fields.
  EXPECT_EQ(client_->Do(ctx_, {"HLEN", "node:42:status"}).AsInteger(), 67);
  EXPECT_GT(TTL("node:41:status"), 295);
  EXPECT_GT(TTL("node:42:status"), 295);
}

// A node that never reported is told apart from one that reported zeros: the single read gives an
// empty optional, and the read of many leaves the id out of its map.
TEST_F(NodeStatusAdapterTest, NodesWithoutAStatusAreAbsent) {
  EXPECT_FALSE(querier_->GetNodeSystemStatus(ctx_, 5).has_value());
  // No ids is a valid question with an empty answer, not an error.
  EXPECT_TRUE(querier_->GetMultipleNodeSystemStatus(ctx_, {}).empty());

  NodeStatusUpdate a, b;
  a.CPUCores = 4;
  b.CPUCores = 8;
  updater_->UpdateSystemStatus(ctx_, 1, a);
  updater_->UpdateSystemStatus(ctx_, 3, b);
  // Node 2 has no hash, so three ids give two entries.
  const auto many = querier_->GetMultipleNodeSystemStatus(ctx_, {1, 2, 3});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at(1).CPUCores, 4);
  EXPECT_EQ(many.at(3).CPUCores, 8);
}

// A plain string under the status key makes Redis refuse hash commands on it, which gives a real
// server error without breaking the connection. Only the start of each text is compared, since the
// rest comes from below the adapter.
TEST_F(NodeStatusAdapterTest, AFailedReadIsAnErrorNotAnEmptyStatus) {
  client_->Do(ctx_, {"SET", "node:9:status", "not a hash"});
  EXPECT_EQ(testing::ErrorText([&] { querier_->GetNodeSystemStatus(ctx_, 9); }).rfind("failed to get node status: ", 0),
            0u);
  // One unreadable key fails the whole call; no partial map is returned for the other id.
  EXPECT_EQ(testing::ErrorText([&] {
              querier_->GetMultipleNodeSystemStatus(ctx_, {1, 9});
            }).rfind("failed to get node statuses: ", 0),
            0u);
  // The write is refused as well, so a report doesn't silently replace a key of another type.
  EXPECT_EQ(testing::ErrorText([&] {
              updater_->UpdateSystemStatus(ctx_, 9, NodeStatusUpdate{});
            }).rfind("failed to store node status: ", 0),
            0u);
}

}  // namespace
}  // namespace tavok::infrastructure::adapters
