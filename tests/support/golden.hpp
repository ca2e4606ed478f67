#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tavok::testing {

// Compares output with a golden file; TAVOK_UPDATE_GOLDEN=1 rewrites the
// file instead (read the diff before committing it).
inline void ExpectGolden(const std::filesystem::path& path, const std::string& actual) {
  if (std::getenv("TAVOK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.is_open()) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), actual) << "output differs from " << path;
}

}  // namespace tavok::testing
