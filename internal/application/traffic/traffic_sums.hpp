#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavok::application::traffic {

// Sorted by id, the entries of one id summed into one (upload, download and
// total). A list that comes sorted is not sorted again.
template <typename T, typename Id>
void SumByID(std::vector<T>& v, Id id) {
  const auto by_id = [&](const T& a, const T& b) { return id(a) < id(b); };
  if (!std::is_sorted(v.begin(), v.end(), by_id)) std::sort(v.begin(), v.end(), by_id);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (kept > 0 && id(v[kept - 1]) == id(v[i])) {
      v[kept - 1].Upload += v[i].Upload;
      v[kept - 1].Download += v[i].Download;
      v[kept - 1].Total += v[i].Total;
    } else {
      v[kept++] = v[i];
    }
  }
  v.resize(kept);
}

}  // namespace tavok::application::traffic
