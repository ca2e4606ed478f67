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

// What the program would otherwise meet only when it starts fails its
// build: a need that names no piece, and a piece listed before a piece it
// needs. A script that needs well comes out whole, its pieces first.
TEST(TrafficScriptsLint, TheAssemblyFailsOnANeedItCannotMeet) {
  const std::string dir = testing::MakeTempDir("traffic-lua-assembly");
  const std::string lib = std::string(TAVOK_SOURCE_DIR) + "/internal/infrastructure/cache/lua/lib";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the library, in its order
    std::string needs;                // the script's first line
    const char* error;                // what the assembly says, or nothing when it succeeds
  };
  const std::vector<Case> cases = {
      {"a misspelt need",
       {"counter", "split", "carry", "plus"},
       "--: needs plsu",
       "x.lua needs plsu, which is no piece"},
      {"a piece listed before one it needs",
       {"counter", "plus", "split", "carry"},
       "--: needs plus",
       "lib/plus.lua needs split, which is no piece of lib/ listed before it"},
      {"needs met", {"counter", "split", "carry", "plus"}, "--: needs plus", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string own = c.needs + "\nreturn plus('1', '2')\n";
    std::ofstream(dir + "/x.lua") << own;
    std::vector<std::string> argv{TAVOK_TRAFFIC_LUA_TOOL, dir + "/out", lib, "--pieces"};
    argv.insert(argv.end(), c.pieces.begin(), c.pieces.end());
    argv.insert(argv.end(), {"--scripts", dir + "/x.lua"});
    const auto result = testing::RunProcess(argv);
    if (c.error) {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::ifstream in(dir + "/out/x.lua");
    std::ostringstream built;
    built << in.rdbuf();
    const std::string text = built.str();
    for (const char* defined :
         {"local MAX", "local function split", "local function add_pieces", "local function plus"}) {
      EXPECT_NE(text.find(defined), std::string::npos) << defined;
    }
    EXPECT_LT(text.find("local function split"), text.find("local function plus"));
    EXPECT_EQ(text.substr(text.size() - own.size()), own);
  }
}

}  // namespace
}  // namespace tavok::infrastructure::cache
