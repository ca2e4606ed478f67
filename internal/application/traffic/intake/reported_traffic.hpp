#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavok::application::traffic::intake {

// One item of a traffic report as an agent sends it: the public id of what
// the bytes count against (a subscription for node agents, a rule for
// forward agents) and the bytes since the agent's previous report.
struct ReportedTraffic {
  std::string ID;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  bool operator==(const ReportedTraffic&) const = default;
};

// Whether an id an agent sent could be a public id with the prefix ("sub",
// "fr"): not empty, the prefix, and no longer than any public id. What is
// not is never looked up nor held (held traffic is kept by the id's text).
bool CanBePublicID(std::string_view id, std::string_view prefix);

}  // namespace tavok::application::traffic::intake
