// Every input the fuzz targets keep (the seed corpus, what the fuzzing runs
// added, and the input of every finding) run again through the same target
// functions under the ordinary build: a parser that crashes, throws
// something its caller does not catch or breaks an invariant on any of them
// fails here. scripts/fuzz.sh runs the same targets under libFuzzer.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

class FuzzFinding : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void Finding(std::string_view target, std::string_view what) {
  throw FuzzFinding(std::string(target) + ": " + std::string(what));
}

}  // namespace tavok::fuzz

namespace tavok::testing {
namespace {

struct FuzzTargetEntry {
  const char* name;
  int (*entry)(const std::uint8_t*, std::size_t);
};

const FuzzTargetEntry kFuzzTargets[] = {
    {"json_binding", fuzz::FuzzJSONBinding},
    {"jwt", fuzz::FuzzJWT},
    {"text_template", fuzz::FuzzTextTemplate},
    {"markdown", fuzz::FuzzMarkdown},
    {"node_hub_message", fuzz::FuzzNodeHubMessage},
    {"forward_agent_message", fuzz::FuzzForwardAgentMessage},
    {"list_query", fuzz::FuzzListQuery},
    {"address_policy", fuzz::FuzzAddressPolicy},
    {"link_path", fuzz::FuzzLinkPath},
};

class FuzzCorpusReplayTest : public ::testing::TestWithParam<FuzzTargetEntry> {};

TEST_P(FuzzCorpusReplayTest, EveryKeptInputPasses) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TAVOK_SOURCE_DIR) / "tests/fuzz/corpus" / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no inputs kept in " << dir;
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const fuzz::FuzzFinding& e) {
      ADD_FAILURE() << path.filename() << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << path.filename() << ": an exception left the parser: " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusReplayTest, ::testing::ValuesIn(kFuzzTargets),
                         [](const ::testing::TestParamInfo<FuzzTargetEntry>& info) { return info.param.name; });

}  // namespace
}  // namespace tavok::testing
