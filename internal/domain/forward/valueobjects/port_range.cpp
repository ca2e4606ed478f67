/*
 * Turns an administrator's port list or stored JSON into spans of ports, and answers membership,
 * counting and random-pick questions over them. Text goes through ParsePortRange, which splits on
 * commas, reads each port strictly and finishes with Validate; JSON goes through UnmarshalJSON,
 * which checks the shape and the 16-bit limit but not whether a span makes sense. The query
 * methods therefore cope with an entry whose end precedes its start. Counting and picking share
 * EntrySize, so they agree on how many ports an entry holds.
 */
#include "internal/domain/forward/valueobjects/port_range.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::forward::valueobjects {

namespace errors = ::tavok::shared::errors;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's buffer and lives no longer than it; text made of blanks
// alone comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Both ends count, so 20000-20100 gives 101; 0-65535 gives 65536, one more than 16 bits can hold.
std::uint64_t EntrySize(const PortRangeEntry& e) {
  return e.End < e.Start ? 0 : static_cast<std::uint64_t>(e.End) - e.Start + 1;
}

// Decimal digits only (leading zeros allowed), at most 65535, not 0.
std::uint16_t ParsePort(std::string_view text) {
  if (text.empty()) throw errors::Error("invalid port number");
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw errors::Error("invalid port number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at 65535 or less before the next multiplication, so a
    // digit string of any length cannot overflow 32 bits.
    if (value > std::numeric_limits<std::uint16_t>::max()) throw errors::Error("invalid port number");
  }
  if (value == 0) throw errors::Error("port cannot be 0");
  return static_cast<std::uint16_t>(value);
}

std::uint16_t ParsePortOr(std::string_view text, const std::string& context) {
  try {
    return ParsePort(text);
  } catch (const std::exception&) {
    // Wrap leaves by throwing, with the context put before the cause, which is why no return
    // follows.
    errors::Wrap(context);
  }
}

std::uint16_t PortField(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return 0;
  // The parser stores non-negative integers as unsigned, so negatives, fractions and strings fail
  // here. The size test must precede the narrowing, which would turn 65536 into 0.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    throw errors::Error(std::string("cannot read \"") + key +
                        "\" as a port: " + ::tavok::shared::utils::Echo(it->dump()));
  }
  return it->get<std::uint16_t>();
}

std::mt19937_64& Engine() {
  // One engine per thread, seeded on that thread's first draw, so concurrent callers share no
  // state and need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

bool PortRange::Contains(std::uint16_t port) const {
  // any_of over nothing is false, so the unrestricted case has to be answered first.
  if (Ranges.empty()) return true;
  return std::any_of(Ranges.begin(), Ranges.end(), [port](const auto& e) { return e.Start <= port && port <= e.End; });
}

std::uint64_t PortRange::TotalPorts() const {
  std::uint64_t total = 0;
  for (const auto& e : Ranges) total += EntrySize(e);
  return total;
}

std::uint16_t PortRange::RandomPort() const {
  const std::uint64_t total = TotalPorts();
  // A range without entries also ends here, although Contains accepts every port for it. Returning
  // early keeps total - 1 from wrapping around.
  if (total == 0) return 0;
  std::uint64_t idx = std::uniform_int_distribution<std::uint64_t>(0, total - 1)(Engine());
  // Walks the entries as if laid end to end. With 443 and 10000-10002 the total is 4; idx 2 passes
  // the first entry, becomes 1 and yields 10001.
  for (const auto& e : Ranges) {
    const std::uint64_t size = EntrySize(e);
    if (idx < size) return static_cast<std::uint16_t>(e.Start + idx);
    idx -= size;
  }
  return 0;
}

void PortRange::Validate() const {
  for (std::size_t i = 0; i < Ranges.size(); ++i) {
    const auto& e = Ranges[i];
    const std::string n = "port range " + std::to_string(i + 1) + ": ";
    if (e.Start == 0) throw errors::Error(n + "start port cannot be 0");
    if (e.End == 0) throw errors::Error(n + "end port cannot be 0");
    if (e.End < e.Start) {
      throw errors::Error(n + "start port (" + std::to_string(e.Start) + ") cannot be greater than end port (" +
                          std::to_string(e.End) + ")");
    }
  }
}

std::string PortRange::String() const {
  std::vector<PortRangeEntry> sorted = Ranges;
  // Sorts a copy, so the stored order stays; text read back may therefore list the entries in
  // another order than this object.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Start < b.Start; });
  std::string out;
  for (const auto& e : sorted) {
    if (!out.empty()) out += ',';
    out += std::to_string(e.Start);
    if (e.Start != e.End) out += '-' + std::to_string(e.End);
  }
  return out;
}

std::string PortRange::MarshalJSON() const {
  if (Ranges.empty()) return "null";
  // ordered_json writes keys as inserted, giving start before end; the plain json type would sort
  // them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : Ranges) list.push_back({{"start", e.Start}, {"end", e.End}});
  return nlohmann::ordered_json{{"ranges", std::move(list)}}.dump();
}

PortRange PortRange::UnmarshalJSON(std::string_view text) {
  if (text == "null") return PortRange{};
  // The last argument turns parser exceptions off; bad syntax yields a discarded value instead,
  // tested next.
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) throw errors::Error("invalid port range JSON");
  if (!doc.is_object()) throw errors::Error("port range JSON must be an object");
  PortRange out;
  const auto it = doc.find("ranges");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) throw errors::Error("port range \"ranges\" must be a list");
  for (const auto& entry : *it) {
    if (!entry.is_object()) throw errors::Error("port range entry must be an object");
    out.Ranges.push_back({PortField(entry, "start"), PortField(entry, "end")});
  }
  return out;
}

std::optional<PortRange> ParsePortRange(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  PortRange range;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Without a further comma, start moves past the size and ends the loop. After a trailing comma
    // it equals the size, giving one last empty item that is skipped.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    const std::string shown(item);
    // Splits at the first dash, so "1-2-3" fails on the end port "2-3" and "-5" on an empty start
    // port.
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      const std::uint16_t port = ParsePortOr(item, "invalid port: " + shown);
      range.Ranges.push_back({port, port});
      continue;
    }
    const std::uint16_t first = ParsePortOr(Trim(item.substr(0, dash)), "invalid start port in range " + shown);
    const std::uint16_t last = ParsePortOr(Trim(item.substr(dash + 1)), "invalid end port in range " + shown);
    if (last < first) {
      throw errors::Error("invalid port range " + shown + ": start (" + std::to_string(first) +
                          ") cannot be greater than end (" + std::to_string(last) + ")");
    }
    range.Ranges.push_back({first, last});
  }
  // Reached with input such as ",": not blank, yet without a single item.
  if (range.Ranges.empty()) throw errors::Error("no valid ports found in input");
  range.Validate();
  return range;
}

}  // namespace tavok::domain::forward::valueobjects
