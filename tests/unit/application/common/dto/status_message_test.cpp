// A node agent's message read straight from its text: it must take and
// refuse exactly the texts the parser takes and refuses, and read the same
// metrics, on the corners of JSON where a reader of its own would slip.
#include "internal/application/common/dto/status_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::common::dto {
namespace {

using interfaces::http::handlers::IsNodeHubMessage;
// How the parsed message reads, through the functions the node hub
// handler's ordinary path uses.
StatusMessageRead ReadThroughParser(std::string_view text, SystemMetrics& metrics) {
  using Read = StatusMessageRead;
  // The whole text is parsed before any member is looked at, so a syntax error anywhere outranks
  // the other outcomes: a status message with "x":01 is invalid JSON, however good its type.
  const nlohmann::json message = shared::utils::ParseUntrustedJSON(text);
  if (message.is_discarded()) return Read::InvalidJSON;
  std::string type;
  // The envelope is judged before the type. A message of type "status" with the timestamp 1.0 is
  // therefore not a hub message, and type is used only once this check has passed.
  if (!IsNodeHubMessage(message, type)) return Read::NotHubMessage;
  // Returns before data is looked up, so another type never yields UnreadableData, whatever its
  // data holds.
  if (type != "status") return Read::OtherType;
  const auto data = message.find("data");
  // Missing and null data both count as a status that reports nothing, and metrics keeps the
  // values the caller passed in.
  if (data == message.end() || data->is_null()) return Read::Status;
  try {
    // The assignment happens only after the conversion has returned. If it throws, metrics is left
    // as it was, with no half of a report in it.
    metrics = MetricsFromJSON(*data);
  } catch (const std::exception&) {
    return Read::UnreadableData;
  }
  return Read::Status;
}

// Takes the members without their braces and closes both objects itself: "memory_used":-0 becomes
// {"type":"status","data":{"memory_used":-0}}. Cases that need something after the message append
// it to the result.
std::string StatusWithData(std::string_view data) { return R"({"type":"status","data":{)" + std::string(data) + "}}"; }

TEST(StatusMessageTextTest, TakesAndRefusesWhatTheParserDoes) {
  using Read = StatusMessageRead;
  struct Case {
    // Held as a std::string and not a C string, because some texts contain NUL bytes and their
    // full length has to reach the reader.
    std::string text;
    // The outcome is written out as well as compared with the parser, so a change that moves both
    // readers the same way still fails.
    Read want;
  };
  // Built by count, since a "\0" literal converted to std::string would stop at the NUL and come
  // out empty.
  const std::string nul(1, '\0');
  // Where a key occurs twice the last one decides, also when spelled with an escape: type 7 and
  // then "status" is a status, data 5 and then {} is readable, and the other way round it is not.
  // The object itself is one level of nesting, so 63 brackets inside it reach 64 and pass, while
  // 64 brackets reach 65 and are refused. Brackets within a string do not count.
  const Case cases[] = {
      // The envelope.
      {R"({"type":"status"})", Read::Status},
      {" \t\r\n"
       R"({"type":"status"})"
       " \n",
       Read::Status},
      {R"({"type":"status","data":null,"node_id":null,"timestamp":null})", Read::Status},
      {R"({"type":"status","timestamp":-5,"node_id":"n1"})", Read::Status},
      {R"({"type":"status","timestamp":1.0})", Read::NotHubMessage},
      {R"({"type":"status","timestamp":18446744073709551616})", Read::NotHubMessage},
      {R"({"type":"status","node_id":{}})", Read::NotHubMessage},
      {R"({"type":["status"]})", Read::NotHubMessage},
      {R"({"type":7,"type":"status"})", Read::Status},
      {R"({"type":"status","type":null})", Read::OtherType},
      {R"({"type":"st\u0061tus"})", Read::Status},
      {R"({"type":"heartbeat"})", Read::OtherType},
      {R"([{"type":"status"}])", Read::NotHubMessage},
      {R"("status")", Read::NotHubMessage},
      {R"({"type":"status","data":[]})", Read::UnreadableData},
      {R"({"type":"status","data":{},"data":5})", Read::UnreadableData},
      {R"({"type":"status","data":5,"data":{}})", Read::Status},
      // What surrounds the value: a byte order mark only first, blanks
      // after it, and nothing else: a NUL byte does not end the text.
      {"\xEF\xBB\xBF"
       R"({"type":"status"})",
       Read::Status},
      {" \xEF\xBB\xBF"
       R"({"type":"status"})",
       Read::InvalidJSON},
      {"\xEF\xBB"
       R"({"type":"status"})",
       Read::InvalidJSON},
      {R"({"type":"status"})" + nul + "junk", Read::InvalidJSON},
      {R"({"type":"status"} )" + nul, Read::InvalidJSON},
      {R"({"type":"status"})" + nul + " ", Read::InvalidJSON},
      {StatusWithData(R"("cpu_percent":77)") + "}" + nul + std::string(65, '{'), Read::InvalidJSON},
      {StatusWithData(R"("cpu_percent":77)") + nul + std::string(65, '{'), Read::InvalidJSON},
      {R"({"type":"status"} x)", Read::InvalidJSON},
      {R"({"type":"status"}{})", Read::InvalidJSON},
      {R"({"type":"status",})", Read::InvalidJSON},
      {R"({"type":"status"  "data":{}})", Read::InvalidJSON},
      {R"({"type" "status"})", Read::InvalidJSON},
      {R"({'type':"status"})", Read::InvalidJSON},
      {R"({"type":"status","data":{"cpu_percent":1,}})", Read::InvalidJSON},
      {R"({"type":"status","x":[1,]})", Read::InvalidJSON},
      {R"({"type":"status","x":[,1]})", Read::InvalidJSON},
      {R"({"type":"status","x":tru})", Read::InvalidJSON},
      {R"({"type":"status","x":True})", Read::InvalidJSON},
      {R"({"type":"status","x":nul})", Read::InvalidJSON},
      {R"({"type":"status")", Read::InvalidJSON},
      {"", Read::InvalidJSON},
      {" ", Read::InvalidJSON},
      {nul, Read::InvalidJSON},
      {R"({"type":"status","x":)" + nul + "}", Read::InvalidJSON},
      {R"({"type":"status"/**/})", Read::InvalidJSON},
      {"{\"type\":\"status\"\f}", Read::InvalidJSON},
      // Numbers anywhere in the message: JSON's grammar, finite as doubles.
      {R"({"type":"status","x":[0,-0,1.5e3,-2E-2,1e+2,0.0]})", Read::Status},
      {R"({"type":"status","x":01})", Read::InvalidJSON},
      {R"({"type":"status","x":-})", Read::InvalidJSON},
      {R"({"type":"status","x":+1})", Read::InvalidJSON},
      {R"({"type":"status","x":.5})", Read::InvalidJSON},
      {R"({"type":"status","x":1.})", Read::InvalidJSON},
      {R"({"type":"status","x":1e})", Read::InvalidJSON},
      {R"({"type":"status","x":1e+})", Read::InvalidJSON},
      {R"({"type":"status","x":0x10})", Read::InvalidJSON},
      {R"({"type":"status","x":NaN})", Read::InvalidJSON},
      {R"({"type":"status","x":1e309})", Read::InvalidJSON},
      {R"({"type":"status","x":-1e309})", Read::InvalidJSON},
      {R"({"type":"status","x":)" + std::string(400, '9') + "}", Read::InvalidJSON},
      {R"({"type":"status","x":1e-400})", Read::Status},
      {R"({"type":"status","x":4.9e-324})", Read::Status},
      // Strings: valid UTF-8 in its shortest form, no control character,
      // JSON's escapes with a surrogate only in a pair.
      {R"({"type":"status","x":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000"})", Read::Status},
      {"{\"type\":\"status\",\"x\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}", Read::Status},
      {R"({"type":"status","x":"\x"})", Read::InvalidJSON},
      {R"({"type":"status","x":"\u00g0"})", Read::InvalidJSON},
      {R"({"type":"status","x":"\u00e"})", Read::InvalidJSON},
      {R"({"type":"status","x":"\ud800"})", Read::InvalidJSON},
      {R"({"type":"status","x":"\ud800\u0041"})", Read::InvalidJSON},
      {R"({"type":"status","x":"\ud800\ud800"})", Read::InvalidJSON},
      {R"({"type":"status","x":"\udc00"})", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"a\tb\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"a" + nul + "b\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xC0\x80\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xC1\xBF\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xE0\x9F\xBF\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xED\xA0\x80\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xF0\x8F\xBF\xBF\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xF4\x90\x80\x80\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xF5\x80\x80\x80\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\x80\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xC3\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\":\"\xE2\x82\"}", Read::InvalidJSON},
      {"{\"type\":\"status\",\"x\xC3\xA9\":1}", Read::Status},
      {"{\"type\":\"status\",\"x\xFF\":1}", Read::InvalidJSON},
      // Nesting: the message and 63 levels inside it are read, one more is
      // refused.
      {R"({"type":"status","x":)" + std::string(63, '[') + std::string(63, ']') + "}", Read::Status},
      {R"({"type":"status","x":)" + std::string(64, '[') + std::string(64, ']') + "}", Read::InvalidJSON},
      {R"({"type":"status","x":"[[[[)" + std::string(100, '[') + R"("})", Read::Status},
      // The metrics, each kind of value.
      {StatusWithData(R"("cpu_percent":12.5,"memory_used":18446744073709551615,"uptime_seconds":-9223372036854775808)"),
       Read::Status},
      {StatusWithData(R"("cpu_percent":18446744073709551616,"load_avg_1":-9223372036854775809,"cpu_mhz":-0)"),
       Read::Status},
      {StatusWithData(R"("hostname":"edge\u00e9\n","public_ipv4":"203.0.113.7","h\u006fstname":"second")"),
       Read::Status},
      {StatusWithData(R"("memory_used":18446744073709551616)"), Read::UnreadableData},
      {StatusWithData(R"("uptime_seconds":9223372036854775808)"), Read::UnreadableData},
      {StatusWithData(R"("memory_used":-0)"), Read::UnreadableData},
      {StatusWithData(R"("memory_used":1e2)"), Read::UnreadableData},
      {StatusWithData(R"("hostname":{"a":[1]})"), Read::UnreadableData},
      {StatusWithData(R"("hostname":{"a":[1]},"hostname":"h")"), Read::Status},
      {StatusWithData(R"("unknown":{"cpu_percent":"x"},"cpu_percent":null)"), Read::Status},
  };
  // The number cases follow from the ranges. 18446744073709551616 is one past the largest unsigned
  // 64-bit value: cpu_percent takes it as a double, while memory_used and timestamp refuse it.
  // 1e309 overflows a double and makes the whole text invalid, even under an unknown key, while
  // 1e-400 merely underflows and is accepted.
  for (const Case& c : cases) {
    // Both start from default values in each round, so nothing from an earlier case can make them
    // agree or differ.
    SystemMetrics read, parsed;
    const Read got = ReadStatusMessage(c.text, read);
    EXPECT_EQ(got, ReadThroughParser(c.text, parsed)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
    // The metrics are compared only for a status. For the other outcomes the two readers need to
    // agree on the result, not on what they left in the struct.
    if (got == Read::Status) {
      EXPECT_EQ(read, parsed) << c.text;
    }
  }
}

// Texts are skipped eight bytes at a time and numbers read as they are
// scanned: a byte that ends a plain run at any place of such a block, and
// numbers on either side of what fits the short ways, read as the parser
// reads them.
TEST(StatusMessageTextTest, ReadsTextsAndNumbersAsTheParserDoes) {
  using Read = StatusMessageRead;
  const std::string nul(1, '\0');
  // The first five are valid inside a string: three escapes, then a two-byte and a three-byte
  // character. The bare quote ends the string early and leaves stray letters behind it. The
  // control byte, the NUL, the lone lead byte and 0xFF make the text invalid, while 0x7F and the
  // tilde are plain characters that must not stop the run.
  const std::string breaks[] = {"\\n",  "\\\"", "\\u00e9", "\xc3\xa9", "\xe2\x82\xac", "\"",
                                "\x1f", nul,    "\xc3",    "\xff",     "\x7f",         "~"};
  // Twenty positions cover each offset within an eight-byte block at least twice, wherever the
  // blocks begin relative to the string.
  for (std::size_t at = 0; at < 20; ++at) {
    for (const std::string& b : breaks) {
      // Twenty plain letters surround the break: at 3 there are three h before it and seventeen o
      // after it. At least one o follows, so a lone lead byte is always met by a byte that cannot
      // continue it. The platform member behind the string shows whether the reader resumed at the
      // right place.
      const std::string text = StatusWithData(R"("hostname":")" + std::string(at, 'h') + b + std::string(20 - at, 'o') +
                                              R"(","platform":"linux")");
      SystemMetrics read, parsed;
      const Read got = ReadStatusMessage(text, read);
      // No expected outcome is listed here: the parser is the measure. The first mismatch ends the
      // test, so one fault does not print up to 240 texts.
      ASSERT_EQ(got, ReadThroughParser(text, parsed)) << text;
      if (got == Read::Status) {
        EXPECT_EQ(read, parsed) << text;
      }
    }
  }

  // Chosen around the edges of the number types. 9007199254740992 is 2^53, and the integer after
  // it has no exact double. 18446744073709551615 and -9223372036854775808 are the last values that
  // fit unsigned and signed 64 bits, each followed by its neighbour that does not. The long
  // fractions have more digits than a 64-bit integer can gather, and the last entry is the largest
  // finite double.
  std::vector<std::string> numbers = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.0",
                                      "7",
                                      "12.5",
                                      "2399.998",
                                      "0.1",
                                      "0.30000000000000004",
                                      "9007199254740992",
                                      "9007199254740993",
                                      "9007199254740993.5",
                                      "900719925474099.3",
                                      "9999999999999999999",
                                      "10000000000000000000",
                                      "18446744073709551615",
                                      "18446744073709551616",
                                      "-999999999999999999",
                                      "-9223372036854775808",
                                      "-9223372036854775809",
                                      "1.0000000000000000000001",
                                      "0.0000000000000000000001",
                                      "1234567890.1234567890123",
                                      "1e2",
                                      "-2.5E-3",
                                      "1.7976931348623157e308"};
  // The seed is fixed, so each run tries the same numbers and a failure can be repeated.
  std::mt19937_64 random(50);
  for (int i = 0; i < 3000; ++i) {
    std::string n = (random() % 4 == 0) ? "-" : "";
    // The whole part stays below 10^11, so it has at most eleven digits. to_string writes no
    // leading zeros, which JSON would refuse.
    n += std::to_string(random() % 100000000000ULL);
    // Two numbers in three get a fraction of one to thirteen digits, cut from the front of a
    // second draw: 4207 cut to two digits gives ".42". If the draw is shorter than the cut, substr
    // takes what there is. Together with the whole part this reaches 24 digits, beyond what 64
    // bits hold.
    if (random() % 3 != 0) n += "." + std::to_string(random() % 10000000000000ULL).substr(0, 1 + random() % 13);
    numbers.push_back(n);
  }
  for (const std::string& n : numbers) {
    // Each number is tried in four places that accept different things: 12.5 is fine for cpu_mhz,
    // but memory_used cannot take a fraction and a timestamp like that spoils the envelope. With
    // 26 fixed and 3,000 drawn numbers this makes 12,104 texts.
    for (const char* key : {"cpu_mhz", "memory_used", "uptime_seconds", "timestamp"}) {
      // The timestamp belongs to the envelope and not to data, so its text is put together
      // separately.
      const std::string text = std::string(key) == "timestamp" ? R"({"type":"status","timestamp":)" + n + "}"
                                                               : StatusWithData("\"" + std::string(key) + "\":" + n);
      SystemMetrics read, parsed;
      const Read got = ReadStatusMessage(text, read);
      ASSERT_EQ(got, ReadThroughParser(text, parsed)) << text;
      if (got == Read::Status) {
        ASSERT_EQ(read, parsed) << text;
        // -0.0 and 0.0 compare equal, so the comparison above would not notice a lost minus sign.
        ASSERT_EQ(std::signbit(read.CPUMHz), std::signbit(parsed.CPUMHz)) << text;
      }
    }
  }
}

TEST(StatusMessageTextTest, ReadsEveryMetricOfAFullReport) {
  using Read = StatusMessageRead;
  // The adjacent literals join into one text, so the comma that ends each piece is the JSON
  // separator and has to stay. memory_total exceeds 32 bits, file_nr_max is the largest signed
  // 64-bit value, and tcp_connections is negative, so a field read too narrowly or without its
  // sign would show.
  const std::string text = StatusWithData(
      R"("cpu_percent":12.5,"memory_percent":40.25,"memory_used":4123456789,"memory_total":8246913578,)"
      R"("disk_percent":50.5,"uptime_seconds":3600,"load_avg_15":0.4,"network_rx_bytes":123456789012,)"
      R"("tcp_connections":-1,"public_ipv4":"203.0.113.7","public_ipv6":"2001:db8::7","agent_version":"2.1.0",)"
      R"("platform":"linux","arch":"amd64","cpu_cores":4,"cpu_model_name":"Intel(R) Xeon(R) @ 2.40GHz",)"
      R"("cpu_mhz":2399.998,"psi_io_full":0.1,"file_nr_max":9223372036854775807,"kernel_version":"6.1.0",)"
      R"("hostname":"edge.example.com","entropy_available":256,"updated_at":99)");
  SystemMetrics read, parsed;
  // Stops here on any other outcome, because the values below mean nothing unless both readers
  // accepted the report.
  ASSERT_EQ(ReadStatusMessage(text, read), Read::Status);
  ASSERT_EQ(ReadThroughParser(text, parsed), Read::Status);
  EXPECT_EQ(read, parsed);
  // Agreement alone would also hold if both readers skipped a member and left its default. These
  // five values, spread over integers, a fraction and a text, show that the report was really
  // read.
  EXPECT_EQ(read.MemoryTotal, 8246913578u);
  EXPECT_EQ(read.TCPConnections, -1);
  EXPECT_DOUBLE_EQ(read.CPUMHz, 2399.998);
  EXPECT_EQ(read.CPUModelName, "Intel(R) Xeon(R) @ 2.40GHz");
  EXPECT_EQ(read.EntropyAvailable, 256u);
}

}  // namespace
}  // namespace tavok::application::common::dto
