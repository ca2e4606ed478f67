/*
 * Turns an agent's host metrics into JSON and back, and clears or shortens reported texts that do
 * not fit. One table pairs each key with a member pointer; writing walks it in order, and reading
 * looks keys up in it. A reader calls Key, then one value event for that key, and Take at the end;
 * MetricsFromJSON drives the collector this way from a parsed value. A wrong kind of value is only
 * noted when it arrives, and Take raises the error. DropUnfitTexts is a separate step that no
 * reader here calls.
 */
#include "internal/application/common/dto/system_status.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::application::common::dto {

namespace {

using M = SystemMetrics;

constexpr MetricField F(std::string_view key, MetricField::Member member, std::size_t max_bytes = 0,
                        bool omit = false) {
  return MetricField{key, member, max_bytes, omit};
}

// A field's position here is its identity: it sets the order of the JSON keys, indexes refused_,
// and decides which error Take reports first. The size must match the rows: with one row too few,
// the last entry would have an empty key and a null member pointer, which the visits below would
// follow.
const std::array<MetricField, 66> kFields = {{
    F("cpu_percent", &M::CPUPercent),
    F("memory_percent", &M::MemoryPercent),
    F("memory_used", &M::MemoryUsed),
    F("memory_total", &M::MemoryTotal),
    F("memory_avail", &M::MemoryAvail),
    F("disk_percent", &M::DiskPercent),
    F("disk_used", &M::DiskUsed),
    F("disk_total", &M::DiskTotal),
    F("uptime_seconds", &M::UptimeSeconds),
    F("load_avg_1", &M::LoadAvg1),
    F("load_avg_5", &M::LoadAvg5),
    F("load_avg_15", &M::LoadAvg15),
    F("network_rx_bytes", &M::NetworkRxBytes),
    F("network_tx_bytes", &M::NetworkTxBytes),
    F("network_rx_rate", &M::NetworkRxRate),
    F("network_tx_rate", &M::NetworkTxRate),
    F("tcp_connections", &M::TCPConnections),
    F("udp_connections", &M::UDPConnections),
    F("public_ipv4", &M::PublicIPv4, 45, true),
    F("public_ipv6", &M::PublicIPv6, 45, true),
    F("agent_version", &M::AgentVersion, 32, true),
    F("platform", &M::Platform, 32, true),
    F("arch", &M::Arch, 32, true),
    F("cpu_cores", &M::CPUCores),
    F("cpu_model_name", &M::CPUModelName, 128),
    F("cpu_mhz", &M::CPUMHz),
    F("swap_total", &M::SwapTotal),
    F("swap_used", &M::SwapUsed),
    F("swap_percent", &M::SwapPercent),
    F("disk_read_bytes", &M::DiskReadBytes),
    F("disk_write_bytes", &M::DiskWriteBytes),
    F("disk_read_rate", &M::DiskReadRate),
    F("disk_write_rate", &M::DiskWriteRate),
    F("disk_iops", &M::DiskIOPS),
    F("psi_cpu_some", &M::PSICPUSome),
    F("psi_cpu_full", &M::PSICPUFull),
    F("psi_memory_some", &M::PSIMemorySome),
    F("psi_memory_full", &M::PSIMemoryFull),
    F("psi_io_some", &M::PSIIOSome),
    F("psi_io_full", &M::PSIIOFull),
    F("network_rx_packets", &M::NetworkRxPackets),
    F("network_tx_packets", &M::NetworkTxPackets),
    F("network_rx_errors", &M::NetworkRxErrors),
    F("network_tx_errors", &M::NetworkTxErrors),
    F("network_rx_dropped", &M::NetworkRxDropped),
    F("network_tx_dropped", &M::NetworkTxDropped),
    F("sockets_used", &M::SocketsUsed),
    F("sockets_tcp_in_use", &M::SocketsTCPInUse),
    F("sockets_udp_in_use", &M::SocketsUDPInUse),
    F("sockets_tcp_orphan", &M::SocketsTCPOrphan),
    F("sockets_tcp_tw", &M::SocketsTCPTW),
    F("processes_total", &M::ProcessesTotal),
    F("processes_running", &M::ProcessesRunning),
    F("processes_blocked", &M::ProcessesBlocked),
    F("file_nr_allocated", &M::FileNrAllocated),
    F("file_nr_max", &M::FileNrMax),
    F("context_switches", &M::ContextSwitches),
    F("interrupts", &M::Interrupts),
    F("kernel_version", &M::KernelVersion, 128),
    F("hostname", &M::Hostname, 255),
    F("vm_page_in", &M::VMPageIn),
    F("vm_page_out", &M::VMPageOut),
    F("vm_swap_in", &M::VMSwapIn),
    F("vm_swap_out", &M::VMSwapOut),
    F("vm_oom_kill", &M::VMOOMKill),
    F("entropy_available", &M::EntropyAvailable),
}};

// A whole double is written as an integer, as browsers expect "100", not
// "100.0".
nlohmann::ordered_json Number(double v) {
  // 100.0 becomes 100, while 37.5 stays a double. The 9.0e18 bound lies below 2^63 (about
  // 9.22e18), so the cast cannot overflow. NaN and the infinities fail isfinite and stay doubles,
  // which nlohmann writes as null.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18) return static_cast<std::int64_t>(v);
  return v;
}

[[noreturn]] void Invalid(std::string_view key, std::string_view why) {
  throw shared::errors::Error("json: cannot read \"" + std::string(key) + "\": " + std::string(why));
}

}  // namespace

std::span<const MetricField> MetricFields() { return kFields; }

nlohmann::ordered_json ToJSON(const SystemStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const MetricField& f : kFields) {
    // The variant's alternative gives the member's type, so each branch is compiled for one kind
    // of field.
    std::visit(
        [&](auto member) {
          const auto& v = status.*member;
          using V = std::remove_cvref_t<decltype(v)>;
          // The omit flag counts for strings only: a number that is 0 is still written.
          if constexpr (std::is_same_v<V, std::string>) {
            if (!(f.omit_empty && v.empty())) out[std::string(f.key)] = v;
          } else if constexpr (std::is_same_v<V, double>) {
            out[std::string(f.key)] = Number(v);
          } else {
            out[std::string(f.key)] = v;
          }
        },
        f.member);
  }
  // Not in the table, since its pointers reach only into SystemMetrics; written last, after the
  // metrics.
  if (status.UpdatedAt != 0) out["updated_at"] = status.UpdatedAt;
  return out;
}

namespace {

// The largest size_t, which no index into the table can equal.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The map is built on the first call and only read afterwards, so collectors on several threads
// can share it. Its keys are views of the table's string literals and stay valid.
std::size_t FieldIndex(std::string_view key) {
  static const std::unordered_map<std::string_view, std::size_t> index = [] {
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < kFields.size(); ++i) m.emplace(kFields[i].key, i);
    return m;
  }();
  const auto it = index.find(key);
  return it == index.end() ? kNoField : it->second;
}

// Why a value of the wrong kind is refused, by the field's type.
template <typename V>
const char* Expected() {
  if constexpr (std::is_same_v<V, std::string>) return "expected a string";
  if constexpr (std::is_same_v<V, double>) return "expected a number";
  if constexpr (std::is_same_v<V, std::uint64_t>) return "expected an unsigned integer";
  return "expected an integer";
}

}  // namespace

// Until the first Key call no field is current, so a value event that comes too early is ignored.
MetricsCollector::MetricsCollector() : current_(kNoField), refused_(kFields.size(), nullptr) {}

void MetricsCollector::Key(std::string_view key) {
  // Tries the expected field before the hash lookup: after "cpu_percent" (index 0) next_ is 1, and
  // "memory_percent" matches with one comparison. The size test comes first because next_ is 66
  // after the last field.
  current_ = next_ < kFields.size() && kFields[next_].key == key ? next_ : FieldIndex(key);
  // An unknown key leaves next_ alone, so the guess still holds for the metric after it.
  if (current_ != kNoField) next_ = current_ + 1;
}

// Null resets the field to 0 or empty and lifts an earlier refusal: "x" and then null for the same
// key reads as 0, without an error.
void MetricsCollector::Null() {
  if (current_ == kNoField) return;
  refused_[current_] = nullptr;
  std::visit([&](auto member) { out_.*member = {}; }, kFields[current_].member);
}

// Only the reason is noted, not thrown, because a later member of the same key may still replace
// the bad value. What out_ holds meanwhile does not get out, as Take throws while a reason stands.
void MetricsCollector::Refuse() {
  if (current_ == kNoField) return;
  std::visit([&](auto member) { refused_[current_] = Expected<std::remove_cvref_t<decltype(out_.*member)>>(); },
             kFields[current_].member);
}

void MetricsCollector::Boolean() { Refuse(); }

void MetricsCollector::Composite() { Refuse(); }

void MetricsCollector::Integer(std::int64_t v) {
  if (current_ == kNoField) return;
  std::visit(
      [&](auto member) {
        using V = std::remove_cvref_t<decltype(out_.*member)>;
        // An unsigned field refuses this event whatever the sign of v. nlohmann's parser delivers
        // whole numbers without a minus sign as unsigned, so those arrive through Unsigned
        // instead.
        if constexpr (std::is_same_v<V, double> || std::is_same_v<V, std::int64_t>) {
          out_.*member = static_cast<V>(v);
          refused_[current_] = nullptr;
        } else {
          refused_[current_] = Expected<V>();
        }
      },
      kFields[current_].member);
}

void MetricsCollector::Unsigned(std::uint64_t v) {
  if (current_ == kNoField) return;
  std::visit(
      [&](auto member) {
        using V = std::remove_cvref_t<decltype(out_.*member)>;
        if constexpr (std::is_same_v<V, std::string>) {
          refused_[current_] = Expected<V>();
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          // 9223372036854775807 still fits a signed field; 9223372036854775808 would turn negative
          // in the cast and is refused.
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            refused_[current_] = "integer out of range";
          } else {
            out_.*member = static_cast<std::int64_t>(v);
            refused_[current_] = nullptr;
          }
        } else {
          // Left here are unsigned fields, which take v exactly, and doubles, which may round
          // above 2^53.
          out_.*member = static_cast<V>(v);
          refused_[current_] = nullptr;
        }
      },
      kFields[current_].member);
}

void MetricsCollector::Float(double v) {
  if (current_ == kNoField) return;
  std::visit(
      [&](auto member) {
        using V = std::remove_cvref_t<decltype(out_.*member)>;
        // Whole-number fields refuse even 3.0. An integer too large for 64 bits also lands here,
        // since nlohmann's parser reads it as a float.
        if constexpr (std::is_same_v<V, double>) {
          out_.*member = v;
          refused_[current_] = nullptr;
        } else {
          refused_[current_] = Expected<V>();
        }
      },
      kFields[current_].member);
}

void MetricsCollector::String(std::string&& v) {
  if (current_ == kNoField) return;
  std::visit(
      [&](auto member) {
        using V = std::remove_cvref_t<decltype(out_.*member)>;
        if constexpr (std::is_same_v<V, std::string>) {
          // Length and content are not checked here; any string is accepted for a text field.
          out_.*member = std::move(v);
          refused_[current_] = nullptr;
        } else {
          refused_[current_] = Expected<V>();
        }
      },
      kFields[current_].member);
}

// Moves the record out, so a collector is good for one report.
SystemMetrics MetricsCollector::Take() {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (refused_[i] != nullptr) Invalid(kFields[i].key, refused_[i]);
  }
  return std::move(out_);
}

SystemMetrics MetricsFromJSON(const nlohmann::json& body) {
  // Null is refused here too, so a caller that allows a missing report must test for it first.
  if (!body.is_object()) throw shared::errors::Error("json: a status report must be an object");
  MetricsCollector c;
  for (const auto& [key, v] : body.items()) {
    c.Key(key);
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        c.Null();
        break;
      case nlohmann::json::value_t::boolean:
        c.Boolean();
        break;
      case nlohmann::json::value_t::number_integer:
        c.Integer(v.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        c.Unsigned(v.get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        c.Float(v.get<double>());
        break;
      case nlohmann::json::value_t::string:
        // The body is const, so the collector gets a copy it can move from.
        c.String(std::string(v.get_ref<const std::string&>()));
        break;
      default:
        // Arrays and objects are not descended into; they fail the report only under a metric's
        // key.
        c.Composite();
        break;
    }
  }
  return c.Take();
}

std::vector<std::string> DropUnfitTexts(SystemMetrics& m) {
  struct Check {
    std::string_view key;
    std::string SystemMetrics::*member;
    int family;  // AF_INET or AF_INET6 for an address, else 0
    std::size_t max_bytes;
  };
  static constexpr std::array<Check, 6> kChecks = {{
      {"public_ipv4", &M::PublicIPv4, AF_INET, 0},
      {"public_ipv6", &M::PublicIPv6, AF_INET6, 0},
      {"agent_version", &M::AgentVersion, 0, 32},
      {"platform", &M::Platform, 0, 20},
      {"arch", &M::Arch, 0, 20},
      {"hostname", &M::Hostname, 0, 255},
  }};
  std::vector<std::string> dropped;
  for (const Check& c : kChecks) {
    std::string& value = m.*c.member;
    // An empty text was not reported, so it is not listed as dropped.
    if (value.empty()) continue;
    bool fit = false;
    if (c.family != 0) {
      // Room for the larger of the two address forms; only whether the text parses matters, and
      // the bytes are discarded.
      std::array<unsigned char, sizeof(in6_addr)> raw{};
      fit = value.find('\0') == std::string::npos && inet_pton(c.family, value.c_str(), raw.data()) == 1;
    } else if (shared::utils::unicode::IsPrintableText(value)) {
      // Too long is no reason to lose the text: its start fits the column,
      // cut where a character begins.
      if (value.size() > c.max_bytes) value.resize(shared::utils::unicode::CutUTF8(value, c.max_bytes).size());
      fit = true;
    }
    if (fit) continue;
    // Only emptied texts are listed; one that was merely shortened counts as fit and is not
    // reported to the caller.
    value.clear();
    dropped.emplace_back(c.key);
  }
  return dropped;
}

}  // namespace tavok::application::common::dto
