// The root command as a user meets it: the built binary, its output and its
// exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tavok::testing {
namespace {

// Here args holds only what follows the program name. An empty out_contains or err_contains is
// found in any text, so it checks nothing.
struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string out_contains;
  std::string err_contains;
};

TEST(RootCommand, VersionHelpAndParseErrors) {
  // Each row looks for one piece of text per stream, which is why the run without arguments
  // appears twice, for "server" and for "migrate".
  const Case cases[] = {
      {{"-v"}, 0, "tavok version dev\n", ""},
      {{"--version"}, 0, "tavok version dev\n", ""},
      {{}, 0, "server", ""},
      {{}, 0, "migrate", ""},
      {{"bogus"}, 1, "", "bogus"},
      {{"--bogus"}, 1, "", "bogus"},
      {{"migrate", "create"}, 1, "", "--name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TAVOK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << "args: " << label << "\nout: " << r.out << "\nerr: " << r.err;
    EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << "args: " << label << "\nout: " << r.out;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << "args: " << label << "\nerr: " << r.err;
  }
}

// The table above would accept extra output around the text it looks for. Exact comparison catches
// another line on stdout or a warning on stderr.
TEST(RootCommand, VersionPrintsOneLineOnly) {
  auto r = RunProcess({TAVOK_BINARY, "--version"});
  EXPECT_EQ(r.out, "tavok version dev\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavok::testing
