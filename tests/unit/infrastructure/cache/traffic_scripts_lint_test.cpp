// Every traffic script as Redis receives it (the stores' constants it
// mentions, the pieces of traffic.lua it takes, its own lines), checked by
// luacheck with the checkout's .luacheckrc. A piece a script takes and
// does not use, a name it uses and does not take, a global written by
// mistake: each is a warning, and none is left, so that a new one shows.
#include "internal/infrastructure/cache/traffic_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tavok::infrastructure::cache {
namespace {

TEST(TrafficScriptsLint, LuacheckFindsNothingInAnyScript) {
  const std::string dir = testing::MakeTempDir("traffic-lua");
  std::vector<std::string> argv{"/usr/bin/luacheck", "--config", std::string(TAVOK_SOURCE_DIR) + "/.luacheckrc",
                                "--no-color", "--codes"};
  ASSERT_FALSE(TrafficScripts().empty());
  for (const auto& [name, script] : TrafficScripts()) {
    const std::string path = dir + "/" + std::string(name) + ".lua";
    std::ofstream(path) << script->Source();
    argv.push_back(path);
  }
  const auto result = testing::RunProcess(argv);
  EXPECT_EQ(result.exit_code, 0) << "luacheck (Debian's lua-check, which scripts/install-deps.sh installs):\n"
                                 << result.out << result.err;
}

}  // namespace
}  // namespace tavok::infrastructure::cache
