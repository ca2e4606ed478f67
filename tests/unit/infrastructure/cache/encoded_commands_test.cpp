// Every command, batched or single, goes out as the encoder writes it: the
// bytes must be those hiredis's own formatter writes for the same words.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"

namespace tavok::infrastructure::cache {
namespace {

std::string FormattedByHiredis(const Command& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const std::string& word : command) {
    argv.push_back(word.data());
    lens.push_back(word.size());
  }
  char* out = nullptr;
  const int len = redisFormatCommandArgv(&out, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (len < 0) return "(hiredis failed)";
  std::string text(out, static_cast<std::size_t>(len));
  redisFreeCommand(out);
  return text;
}

TEST(EncodedCommandsTest, WritesWhatHiredisFormats) {
  const std::string binary("a\r\n$3\r\n*1\0b", 12);
  const std::vector<Command> commands = {
      {"PING"},
      {"GET", ""},
      {"SET", "key", binary, "EX", "60"},
      // Word lengths on each side of the encoder's short ways.
      {"HSET", "h", std::string(9, 'a'), std::string(10, 'b'), std::string(99, 'c'), std::string(100, 'd'),
       std::string(12345, 'e')},
      Command(1000, "w"),
  };
  EncodedCommands batch;
  std::string batch_want;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& command = commands[i];
    EncodedCommands one;
    for (EncodedCommands* e : {&one, &batch}) {
      e->Begin(command[0], command.size());
      for (std::size_t w = 1; w < command.size(); ++w) e->Word(command[w]);
    }
    const std::string want = FormattedByHiredis(command);
    EXPECT_EQ(one.Bytes(), want) << "command " << i;
    batch_want += want;
  }
  EXPECT_EQ(batch.Bytes(), batch_want);
  EXPECT_EQ(batch.Count(), commands.size());

  // Figures are written as their decimal text.
  EncodedCommands figures;
  figures.Begin("HSET", 4);
  figures.Word(std::numeric_limits<std::int64_t>::min());
  figures.Word(std::uint64_t{0});
  figures.Word(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(figures.Bytes(), FormattedByHiredis({"HSET", "-9223372036854775808", "0", "18446744073709551615"}));
}

}  // namespace
}  // namespace tavok::infrastructure::cache
