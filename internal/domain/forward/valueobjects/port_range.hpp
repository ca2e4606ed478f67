#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavok::domain::forward::valueobjects {

// One inclusive span of ports; JSON {"start":..,"end":..}.
struct PortRangeEntry {
  std::uint16_t Start = 0;
  std::uint16_t End = 0;
  friend bool operator==(const PortRangeEntry&, const PortRangeEntry&) = default;
};

// The listen ports an agent may be given, as spans kept in the order given
// (neither sorted nor merged; overlaps are allowed). A range without entries,
// like no range at all, allows every port. JSON {"ranges":[...]}, which is
// also how the agent row stores it.
struct PortRange {
  std::vector<PortRangeEntry> Ranges;

  bool IsEmpty() const { return Ranges.empty(); }
  // True for every port when there are no entries.
  bool Contains(std::uint16_t port) const;
  // Number of ports the entries cover, counting overlaps twice. An entry
  // whose end lies before its start (possible only in stored JSON, which is
  // read without checks) covers nothing.
  std::uint64_t TotalPorts() const;
  // A port drawn uniformly over TotalPorts (a port in two entries is twice
  // as likely); 0 when there is none. Safe from any thread.
  std::uint16_t RandomPort() const;
  // Throws errors::Error for the first bad entry, counted from 1: "port
  // range <n>: start port cannot be 0", "... end port cannot be 0", "...
  // start port (<s>) cannot be greater than end port (<e>)".
  void Validate() const;
  // "8080,20000-20100": entries by start, single ports alone; empty without
  // entries. ParsePortRange reads it back.
  std::string String() const;
  // null without entries, else the object form, entries in stored order.
  std::string MarshalJSON() const;
  // null gives a range without entries; anything else must be the object
  // form (other keys ignored) and is taken without validation. Throws
  // errors::Error when the text does not decode.
  static PortRange UnmarshalJSON(std::string_view text);

  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Reads an administrator's text such as "443, 10000-20000". Blank text is
// no range (every port allowed). Throws errors::Error: "invalid port: <item>:
// <cause>", "invalid start port in range <item>: <cause>", "invalid end port
// in range <item>: <cause>", "invalid port range <item>: start (<s>) cannot
// be greater than end (<e>)", "no valid ports found in input"; the cause of
// a bad port is "invalid port number" or "port cannot be 0".
std::optional<PortRange> ParsePortRange(std::string_view text);

}  // namespace tavok::domain::forward::valueobjects
