// Every traffic script as Redis receives it, the file the build put
// together (the keys' constants it mentions, the pieces of lua/lib/ it
// needs, its own lines), checked by luacheck with the checkout's
// .luacheckrc. A piece a script takes and does not use, a name it uses and
// does not take, a global written by mistake: each is a warning, and none
// is left, so that a new one shows.
#include "internal/infrastructure/cache/traffic_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tavok::infrastructure::cache {
namespace {

std::string BuiltScript(std::string_view name) {
  std::ifstream in(std::string(TAVOK_TRAFFIC_LUA_DIR) + "/" + std::string(name) + ".lua", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What luacheck reads is what the program sends.
TEST(TrafficScriptsLint, EachScriptSentIsItsBuiltFile) {
  ASSERT_FALSE(TrafficScripts().empty());
  for (const auto& [name, script] : TrafficScripts()) {
    EXPECT_EQ(BuiltScript(name), script->Source()) << name;
  }
}

TEST(TrafficScriptsLint, LuacheckFindsNothingInAnyScript) {
  std::vector<std::string> argv{"/usr/bin/luacheck", "--config", std::string(TAVOK_SOURCE_DIR) + "/.luacheckrc",
                                "--no-color", "--codes"};
  ASSERT_FALSE(TrafficScripts().empty());
  for (const auto& [name, script] : TrafficScripts()) {
    argv.push_back(std::string(TAVOK_TRAFFIC_LUA_DIR) + "/" + std::string(name) + ".lua");
  }
  const auto result = testing::RunProcess(argv);
  EXPECT_EQ(result.exit_code, 0) << "luacheck (Debian's lua-check, which scripts/install-deps.sh installs):\n"
                                 << result.out << result.err;
}

}  // namespace
}  // namespace tavok::infrastructure::cache
