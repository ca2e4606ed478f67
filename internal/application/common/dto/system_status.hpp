#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::application::common::dto {

// The health and load an agent reports of its host. The server never
// computes with these figures: it stores them, reads them back and shows
// them as reported. Node status reports carry exactly these keys at the top
// level of their JSON object.
struct SystemMetrics {
  double CPUPercent = 0;
  double MemoryPercent = 0;
  std::uint64_t MemoryUsed = 0;
  std::uint64_t MemoryTotal = 0;
  std::uint64_t MemoryAvail = 0;
  double DiskPercent = 0;
  std::uint64_t DiskUsed = 0;
  std::uint64_t DiskTotal = 0;
  std::int64_t UptimeSeconds = 0;
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
  std::uint64_t NetworkRxBytes = 0;
  std::uint64_t NetworkTxBytes = 0;
  std::uint64_t NetworkRxRate = 0;
  std::uint64_t NetworkTxRate = 0;
  std::int64_t TCPConnections = 0;
  std::int64_t UDPConnections = 0;
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string AgentVersion;
  std::string Platform;
  std::string Arch;
  std::int64_t CPUCores = 0;
  std::string CPUModelName;
  double CPUMHz = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapUsed = 0;
  double SwapPercent = 0;
  std::uint64_t DiskReadBytes = 0;
  std::uint64_t DiskWriteBytes = 0;
  std::uint64_t DiskReadRate = 0;
  std::uint64_t DiskWriteRate = 0;
  std::uint64_t DiskIOPS = 0;
  double PSICPUSome = 0;
  double PSICPUFull = 0;
  double PSIMemorySome = 0;
  double PSIMemoryFull = 0;
  double PSIIOSome = 0;
  double PSIIOFull = 0;
  std::uint64_t NetworkRxPackets = 0;
  std::uint64_t NetworkTxPackets = 0;
  std::uint64_t NetworkRxErrors = 0;
  std::uint64_t NetworkTxErrors = 0;
  std::uint64_t NetworkRxDropped = 0;
  std::uint64_t NetworkTxDropped = 0;
  std::int64_t SocketsUsed = 0;
  std::int64_t SocketsTCPInUse = 0;
  std::int64_t SocketsUDPInUse = 0;
  std::int64_t SocketsTCPOrphan = 0;
  std::int64_t SocketsTCPTW = 0;
  std::uint64_t ProcessesTotal = 0;
  std::uint64_t ProcessesRunning = 0;
  std::uint64_t ProcessesBlocked = 0;
  std::uint64_t FileNrAllocated = 0;
  std::uint64_t FileNrMax = 0;
  std::uint64_t ContextSwitches = 0;
  std::uint64_t Interrupts = 0;
  std::string KernelVersion;
  std::string Hostname;
  std::uint64_t VMPageIn = 0;
  std::uint64_t VMPageOut = 0;
  std::uint64_t VMSwapIn = 0;
  std::uint64_t VMSwapOut = 0;
  std::uint64_t VMOOMKill = 0;
  std::uint64_t EntropyAvailable = 0;

  bool operator==(const SystemMetrics&) const = default;
};

// The metrics and when the server stored them (Unix seconds, 0 when not
// known).
struct SystemStatus : SystemMetrics {
  std::int64_t UpdatedAt = 0;

  bool operator==(const SystemStatus&) const = default;
};

// One metric: its JSON and hash key, where it lives in the record, the most
// bytes its text keeps in storage (strings), and whether JSON leaves it out
// when empty or zero.
struct MetricField {
  using Member = std::variant<double SystemMetrics::*, std::uint64_t SystemMetrics::*, std::int64_t SystemMetrics::*,
                              std::string SystemMetrics::*>;
  std::string_view key;
  Member member;
  std::size_t max_bytes = 0;
  bool omit_empty = false;
};

// The 66 metrics in their order (the order of the JSON keys).
std::span<const MetricField> MetricFields();

// The JSON form: every metric in order, then "updated_at"; public_ipv4,
// public_ipv6, agent_version, platform, arch and updated_at are left out
// when empty or 0.
nlohmann::ordered_json ToJSON(const SystemStatus& status);

// Reads a report body: a JSON object whose keys are the metric keys.
// Absent keys stay 0 or empty and unknown keys are ignored, but a value of
// the wrong kind fails the whole report (a string for a number, a fraction,
// a negative or too large number for an unsigned field): the error text
// names the key. "updated_at", if sent, is not read.
SystemMetrics MetricsFromJSON(const nlohmann::json& body);

// Reads a report body member by member as a parser meets them, with the
// rules of MetricsFromJSON (which reads through it): the members of the
// object in text order, a later member of the same key replacing an
// earlier one. The node agents' status messages are read straight from
// their text through it, without a parsed value in between.
class MetricsCollector {
 public:
  MetricsCollector();
  // The next member; the value events that follow are its value. A key
  // that is no metric is skipped, whatever its value.
  void Key(std::string_view key);
  void Null();
  void Boolean();
  void Integer(std::int64_t v);
  void Unsigned(std::uint64_t v);
  void Float(double v);
  void String(std::string&& v);
  // An array or an object (the caller skips what is inside it).
  void Composite();
  // The metrics read; throws MetricsFromJSON's error for the first member,
  // in field order, whose value was of the wrong kind.
  SystemMetrics Take();

 private:
  void Refuse();

  SystemMetrics out_;
  std::size_t current_;
  // The field after the last one found: agents write the metrics in field
  // order, so the next key is most often that one.
  std::size_t next_ = 0;
  // Per field, why its value was refused (nullptr: it was not).
  std::vector<const char*> refused_;
};

// Empties the reported texts that may not be stored or shown: a public_ipv4
// that is not an IPv4 address in dotted form, a public_ipv6 that is not an
// IPv6 address, and an agent_version, platform, arch or hostname that is
// not printable (unicode::IsPrintableText). One that is printable but
// longer than its column (agent_version 32 bytes, platform and arch 20,
// hostname 255) is cut to it at a character boundary. Returns the keys
// emptied, in field order; the rest of the report stands.
std::vector<std::string> DropUnfitTexts(SystemMetrics& metrics);

}  // namespace tavok::application::common::dto
