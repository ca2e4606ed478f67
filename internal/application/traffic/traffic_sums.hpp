#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "internal/shared/utils/safe_int.hpp"

namespace tavok::application::traffic {

// A traffic byte figure (an upload, a download, a total, a use) as an
// answer shows it: within the counters' own range, up to the largest
// signed 64-bit value, which every client reads. The sums are held at the
// largest unsigned value rather than wrapping, and the database adds its
// rows up as unsigned; past the counters' range they show as its end.
constexpr std::int64_t AnsweredBytes(std::uint64_t bytes) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bytes, kLargest));
}

// Raises a sum's upload and download by the given bytes and its total by
// both, each held at the largest uint64 instead of wrapping: counters that
// each stand at the int64 maximum still add up to a figure at least as
// large as any of them.
template <typename T>
void AddTraffic(T& sum, std::uint64_t upload, std::uint64_t download) {
  using shared::utils::SaturatingAddUnsigned;
  sum.Upload = SaturatingAddUnsigned(sum.Upload, upload);
  sum.Download = SaturatingAddUnsigned(sum.Download, download);
  sum.Total = SaturatingAddUnsigned(sum.Total, SaturatingAddUnsigned(upload, download));
}

// Raises a sum by another (upload, download and total each).
template <typename T, typename U>
void AddTraffic(T& sum, const U& more) {
  using shared::utils::SaturatingAddUnsigned;
  sum.Upload = SaturatingAddUnsigned(sum.Upload, more.Upload);
  sum.Download = SaturatingAddUnsigned(sum.Download, more.Download);
  sum.Total = SaturatingAddUnsigned(sum.Total, more.Total);
}

// Sorted by id, the entries of one id summed into one (upload, download and
// total, held at their largest value). A list that comes sorted is not
// sorted again.
template <typename T, typename Id>
void SumByID(std::vector<T>& v, Id id) {
  const auto by_id = [&](const T& a, const T& b) { return id(a) < id(b); };
  if (!std::is_sorted(v.begin(), v.end(), by_id)) std::sort(v.begin(), v.end(), by_id);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (kept > 0 && id(v[kept - 1]) == id(v[i])) {
      AddTraffic(v[kept - 1], v[i]);
    } else {
      v[kept++] = v[i];
    }
  }
  v.resize(kept);
}

}  // namespace tavok::application::traffic
