// The agent status record: its JSON form, the strict reading of reports,
// and the flat hash it is stored as.
#include "internal/infrastructure/adapters/systemstatus/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "tests/support/errors.hpp"

namespace tavok::infrastructure::adapters::systemstatus {
namespace {

using application::common::dto::MetricsFromJSON;
using application::common::dto::SystemMetrics;
using application::common::dto::SystemStatus;
using application::common::dto::ToJSON;
using Hash = std::map<std::string, std::string, std::less<>>;

// Gives the written fields by name for lookup. emplace would keep the first of two equal keys and
// hide the second, so the field count is checked on the list itself.
Hash AsHash(const SystemMetrics& m) {
  Hash h;
  for (auto& [k, v] : ToRedisFields(m)) h.emplace(k, v);
  return h;
}

TEST(SystemStatusCodecTest, WritesExactlyTheSixtySixMetricFieldsInTheirForms) {
  SystemMetrics m;
  // Two decimals are written with rounding, so 99.999 becomes "100.00" rather than "99.99".
  m.CPUPercent = 99.999;
  m.MemoryPercent = 45.5;
  m.MemoryUsed = 0;
  m.TCPConnections = -3;
  m.Hostname = std::string(300, 'h');
  m.AgentVersion = std::string(40, 'v');
  m.CPUModelName = "Ryzen \xC3\xA9";
  // The largest 64-bit unsigned value shows that counters are not passed through a signed or
  // floating type, which would change the digits.
  m.NetworkRxBytes = std::numeric_limits<std::uint64_t>::max();

  const auto fields = ToRedisFields(m);
  ASSERT_EQ(fields.size(), 66u);
  EXPECT_EQ(fields.front().first, "cpu_percent");
  EXPECT_EQ(fields.back().first, "entropy_available");
  const Hash h = AsHash(m);
  // The store time is not part of the metrics; the tests below add it to the hash by hand.
  EXPECT_EQ(h.count("updated_at"), 0u);
  EXPECT_EQ(h.at("cpu_percent"), "100.00");
  EXPECT_EQ(h.at("memory_percent"), "45.50");
  EXPECT_EQ(h.at("disk_percent"), "0.00");
  EXPECT_EQ(h.at("memory_used"), "0");
  EXPECT_EQ(h.at("tcp_connections"), "-3");
  EXPECT_EQ(h.at("network_rx_bytes"), "18446744073709551615");
  EXPECT_EQ(h.at("hostname"), std::string(255, 'h'));
  EXPECT_EQ(h.at("agent_version"), std::string(32, 'v'));
  // An empty address is still written to the hash, whereas the JSON form leaves its key out.
  EXPECT_EQ(h.at("public_ipv4"), "");
  EXPECT_EQ(h.at("cpu_model_name"), "Ryzen \xC3\xA9");
}

TEST(SystemStatusCodecTest, CutsLongTextsAtACharacterBoundary) {
  SystemMetrics m;
  // 31 bytes, then a two-byte character that would straddle the 32-byte
  // limit of agent_version, and a three-byte one at hostname's 255.
  m.AgentVersion = std::string(31, 'v') + "\xC3\xA9tail";
  // 253 + 3 = 256 bytes, one over the limit. A plain cut at 255 would keep two of the three bytes
  // and leave broken UTF-8, so the whole character goes.
  m.Hostname = std::string(253, 'h') + "\xE2\x82\xAC";
  const Hash h = AsHash(m);
  EXPECT_EQ(h.at("agent_version"), std::string(31, 'v'));
  EXPECT_EQ(h.at("hostname"), std::string(253, 'h'));
}

TEST(SystemStatusCodecTest, ReadsBackWhatItWroteWithTheStoreTime) {
  SystemMetrics m;
  // The fractions have at most two decimals, so writing them as "12.34" and "0.50" loses nothing
  // and the records can be compared for equality.
  m.CPUPercent = 12.34;
  m.LoadAvg15 = 0.5;
  m.UptimeSeconds = 86400;
  m.SocketsTCPTW = -1;
  m.PublicIPv4 = "203.0.113.9";
  m.KernelVersion = "6.1.0";
  m.EntropyAvailable = 256;
  Hash h = AsHash(m);
  h["updated_at"] = "1714605000";
  SystemStatus expected;
  // The cast to a reference assigns the metrics part of the record in place; a cast to the plain
  // type would assign to a temporary copy.
  static_cast<SystemMetrics&>(expected) = m;
  expected.UpdatedAt = 1714605000;
  EXPECT_EQ(ParseSystemStatus(h), expected);
}

TEST(SystemStatusCodecTest, ReadsTheNumberAtTheStartOfEachValueAndZeroForAnythingElse) {
  struct Case {
    const char* text;
    double as_double;           // cpu_mhz
    std::uint64_t as_unsigned;  // memory_used
    std::int64_t as_signed;     // tcp_connections
  };
  // Integers stop at the first character that is not a digit, so "1e3" is 1 to them but 1000 to a
  // double. A value out of range becomes 0 instead of being clamped: 2^64 is too big for both
  // integer kinds, while 2^63 still fits the unsigned one. The unsigned reader takes no sign, so
  // "+8" gives 0 there and 8 in the signed field.
  const std::vector<Case> cases = {
      {"abc", 0, 0, 0},
      {"-5", -5, 0, -5},
      {"12abc", 12, 12, 12},
      {"7.9", 7.9, 7, 7},
      {"1e3", 1000, 1, 1},
      {"  42", 42, 42, 42},
      {"+8", 8, 0, 8},
      {"18446744073709551616", 18446744073709551616.0, 0, 0},
      {"9223372036854775808", 9223372036854775808.0, 9223372036854775808ull, 0},
      {"0x1p3", 0, 0, 0},
      {"inf", 0, 0, 0},
      {"nan", 0, 0, 0},
      {".5", 0.5, 0, 0},
      {"2e", 2, 2, 2},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The same text goes into a floating, an unsigned and a signed field, so one case exercises
    // the three readers.
    const Hash h = {{"cpu_mhz", c.text}, {"memory_used", c.text}, {"tcp_connections", c.text}};
    const SystemStatus s = ParseSystemStatus(h);
    EXPECT_DOUBLE_EQ(s.CPUMHz, c.as_double) << '"' << c.text << '"';
    EXPECT_EQ(s.MemoryUsed, c.as_unsigned) << '"' << c.text << '"';
    EXPECT_EQ(s.TCPConnections, c.as_signed) << '"' << c.text << '"';
  }
}

// An HGETALL reply read in place gives what reading it through a hash
// gives, whatever the order of its fields, with fields given twice, unknown
// ones and missing ones.
TEST(SystemStatusCodecTest, ReadsAReplyInPlaceAsItsHash) {
  SystemMetrics m;
  m.CPUPercent = 12.34;
  // Larger than 32 bits can hold, so a narrowed read would show.
  m.MemoryTotal = 8246913578;
  m.SocketsTCPTW = -1;
  m.Hostname = "edge.example.com";
  m.EntropyAvailable = 256;
  std::vector<std::pair<std::string, std::string>> stored = ToRedisFields(m);
  stored.emplace_back("updated_at", "1714605000");

  // Builds the flat array in which keys and values alternate: key, value, key, value. An empty
  // field list gives an array without elements, which stands for a missing hash.
  const auto reply_of = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    cache::Reply r;
    r.type = cache::Reply::Type::Array;
    for (const auto& [k, v] : fields) {
      for (const std::string* text : {&k, &v}) {
        cache::Reply e;
        e.type = cache::Reply::Type::String;
        e.str = *text;
        r.elements.push_back(std::move(e));
      }
    }
    return r;
  };
  auto reversed = stored;
  std::reverse(reversed.begin(), reversed.end());
  auto odd = stored;
  // Drops the six fields at positions 3 to 8, then puts an unknown one at position 2. cpu_percent
  // at the front and updated_at near the end survive, so the two appended below are real repeats.
  odd.erase(odd.begin() + 3, odd.begin() + 9);
  odd.insert(odd.begin() + 2, {"extra", "5"});
  odd.emplace_back("cpu_percent", "99.00");
  odd.emplace_back("updated_at", "1");
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"as stored", stored},
      {"reversed", reversed},
      {"missing, unknown and repeated fields", odd},
      {"one field", {{"memory_used", "7"}}},
  };
  for (const auto& [name, fields] : cases) {
    const cache::Reply reply = reply_of(fields);
    const auto read = ParseSystemStatusReply(reply);
    ASSERT_TRUE(read.has_value()) << name;
    // The slower path through a hash is the reference, so both readers must settle repeated fields
    // the same way.
    EXPECT_EQ(*read, ParseSystemStatus(cache::ToHash(reply))) << name;
  }
  // Checked against the number itself, since two readers that agree could still both be wrong.
  EXPECT_EQ(ParseSystemStatusReply(reply_of(stored))->CPUPercent, 12.34);

  // Nothing stored must be told apart from a stored record full of zeros, so no value comes back
  // here.
  EXPECT_FALSE(ParseSystemStatusReply(reply_of({})).has_value()) << "an empty hash";
  EXPECT_FALSE(ParseSystemStatusReply(cache::Reply{}).has_value()) << "a nil reply";
  cache::Reply error;
  error.type = cache::Reply::Type::Error;
  error.str = "WRONGTYPE Operation against a key holding the wrong kind of value";
  // An error reply must throw; an empty result would make it look like a missing record.
  EXPECT_THROW(ParseSystemStatusReply(error), cache::RedisError);
}

TEST(SystemStatusJSONTest, OmitsOnlyTheIdentityKeysWhenEmpty) {
  const auto empty = ToJSON(ParseSystemStatus({}));
  // 66 metric fields less the five identity keys that are left out when empty. updated_at is not
  // among the 66 and is left out at zero.
  EXPECT_EQ(empty.size(), 61u);
  for (const char* k : {"public_ipv4", "public_ipv6", "agent_version", "platform", "arch", "updated_at"}) {
    EXPECT_FALSE(empty.contains(k)) << k;
  }
  EXPECT_EQ(empty.at("hostname"), "");
  // A double with a whole value is written without a fraction, as 0 and not 0.0.
  EXPECT_EQ(empty.at("cpu_percent").dump(), "0");
  EXPECT_EQ(empty.begin().key(), "cpu_percent");

  SystemStatus s;
  s.CPUPercent = 45.5;
  s.Arch = "arm64";
  s.UpdatedAt = 7;
  const auto full = ToJSON(s);
  EXPECT_EQ(full.at("cpu_percent").dump(), "45.5");
  EXPECT_EQ(full.at("arch"), "arm64");
  EXPECT_EQ(full.at("updated_at"), 7);
  // Key order is part of the form: cpu_percent comes first and updated_at last.
  EXPECT_EQ(std::prev(full.end()).key(), "updated_at");
}

TEST(SystemStatusJSONTest, ReadsAReportStrictly) {
  // A whole number is fine for a floating field. updated_at is ignored even with the wrong type,
  // unknown keys are skipped whatever they hold, and null is accepted for a text field.
  const auto ok = MetricsFromJSON(nlohmann::json::parse(
      R"({"cpu_percent": 3, "memory_used": 1024, "tcp_connections": -2, "hostname": "h",
          "updated_at": "whenever", "unknown": [1], "platform": null})"));
  EXPECT_DOUBLE_EQ(ok.CPUPercent, 3);
  EXPECT_EQ(ok.MemoryUsed, 1024u);
  EXPECT_EQ(ok.TCPConnections, -2);
  EXPECT_EQ(ok.Hostname, "h");

  // 1e3 is a whole number by value but JSON parses it as floating, so an unsigned field refuses
  // it. 9223372036854775808 is one more than a signed 64-bit field can hold. The last two are
  // valid JSON but not objects.
  for (const char* bad : {R"({"memory_used": -1})", R"({"memory_used": 1.5})", R"({"memory_used": "5"})",
                          R"({"memory_used": 1e3})", R"({"tcp_connections": 9223372036854775808})",
                          R"({"cpu_percent": "high"})", R"({"hostname": 5})", R"([])", R"("status")"}) {
    // Only the fact that an error came out is checked, not its wording.
    EXPECT_NE(testing::ErrorText([&] { MetricsFromJSON(nlohmann::json::parse(bad)); }), "<no error>") << bad;
  }
}

// Agents write the metrics in field order, and the reader finds each key
// fastest in that order; any other order, a repeated key (the last one
// counts) and unknown keys between read the same.
TEST(SystemStatusJSONTest, ReadsTheMembersInAnyOrder) {
  struct Member {
    const char* key;
    std::uint64_t value;
  };
  // The repeats carry a wrong value first, such as cpu_percent 9 and then 1, so a reader that kept
  // the first would fail. The last order also repeats keys with the value they already had.
  const std::vector<std::vector<Member>> orders = {
      {{"cpu_percent", 1}, {"memory_percent", 2}, {"memory_used", 3}, {"load_avg_15", 4}, {"entropy_available", 5}},
      {{"entropy_available", 5}, {"load_avg_15", 4}, {"memory_used", 3}, {"memory_percent", 2}, {"cpu_percent", 1}},
      {{"cpu_percent", 9},
       {"memory_percent", 2},
       {"cpu_percent", 1},
       {"unknown", 7},
       {"memory_used", 3},
       {"entropy_available", 5},
       {"load_avg_15", 4}},
      {{"memory_percent", 8},
       {"memory_used", 3},
       {"memory_percent", 2},
       {"cpu_percent", 1},
       {"memory_percent", 2},
       {"entropy_available", 5},
       {"cpu_percent", 1},
       {"load_avg_15", 4}},
  };
  SystemMetrics want;
  want.CPUPercent = 1;
  want.MemoryPercent = 2;
  want.MemoryUsed = 3;
  want.LoadAvg15 = 4;
  want.EntropyAvailable = 5;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // The reader is driven by hand with the calls a parser would make, a key and then its value. A
    // new one for each order keeps the position reached in one from helping or harming the next.
    application::common::dto::MetricsCollector reader;
    for (const Member& m : orders[i]) {
      reader.Key(m.key);
      reader.Unsigned(m.value);
    }
    // Comparing whole hashes also catches a value that landed in a field the order never named,
    // since that field must still be zero or empty.
    EXPECT_EQ(AsHash(reader.Take()), AsHash(want)) << "order " << i;
  }
}

}  // namespace
}  // namespace tavok::infrastructure::adapters::systemstatus
