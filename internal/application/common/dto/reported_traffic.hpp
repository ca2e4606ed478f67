#pragma once

#include <cstdint>
#include <string>

namespace tavok::application::common::dto {

// One item of a traffic report as an agent sends it: the public id of what
// the bytes count against (a subscription for node agents, a rule for
// forward agents) and the bytes since the agent's previous report.
struct ReportedTraffic {
  std::string ID;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  bool operator==(const ReportedTraffic&) const = default;
};

}  // namespace tavok::application::common::dto
