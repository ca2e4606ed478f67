// What a batch of node statuses costs to put in Redis's wire form: the
// client's encoder against hiredis's own formatter (redisFormatCommandArgv),
// which the encoder replaced and whose bytes it writes. The formatter is
// the baseline of the same run; the figure is its time over the encoder's.
//
//   Words/...   the same words, already built, encoded or formatted
//   Status/...  from a status record, as the status store writes it (the
//               formatter's side first spells the words into strings, as
//               the store did before it had the encoder)
//
//   build/bench/tavok_redis_encode_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/status_report.hpp"
#include "internal/application/common/dto/status_message.hpp"
#include "internal/application/common/dto/system_status.hpp"
#include "internal/infrastructure/adapters/systemstatus/codec.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"

namespace {

namespace dto = tavok::application::common::dto;
namespace systemstatus = tavok::infrastructure::adapters::systemstatus;
using tavok::infrastructure::cache::EncodedCommands;

// Statuses per batch: what the status store gathers in a few milliseconds
// at ten thousand agents.
constexpr int kBatch = 100;
constexpr std::int64_t kUpdatedAt = 1781596800;
constexpr std::int64_t kTTL = 300;

dto::SystemMetrics Report() {
  dto::SystemMetrics metrics;
  if (dto::ReadStatusMessage(tavok::bench::kStatusReport, metrics) != dto::StatusMessageRead::Status) std::abort();
  return metrics;
}

std::string Key(int node) { return "node:" + std::to_string(100000 + node) + ":status"; }

// The batch as words: HSET key fields... updated_at t, EXPIRE key ttl.
std::vector<std::vector<std::string>> BatchWords(const dto::SystemMetrics& metrics) {
  std::vector<std::vector<std::string>> commands;
  for (int node = 0; node < kBatch; ++node) {
    std::vector<std::string> hset{"HSET", Key(node)};
    systemstatus::AppendRedisFields(metrics, hset);
    hset.insert(hset.end(), {"updated_at", std::to_string(kUpdatedAt)});
    commands.push_back(std::move(hset));
    commands.push_back({"EXPIRE", Key(node), std::to_string(kTTL)});
  }
  return commands;
}

// hiredis's formatter over each command, the results gathered in one
// buffer as its output buffer gathered them.
void Format(const std::vector<std::vector<std::string>>& commands, std::vector<const char*>& argv,
            std::vector<std::size_t>& lens, std::string& out) {
  out.clear();
  for (const auto& command : commands) {
    argv.clear();
    lens.clear();
    for (const auto& word : command) {
      argv.push_back(word.data());
      lens.push_back(word.size());
    }
    char* formatted = nullptr;
    const int len = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (len < 0) std::abort();
    out.append(formatted, static_cast<std::size_t>(len));
    redisFreeCommand(formatted);
  }
}

void Encode(const std::vector<std::vector<std::string>>& commands, EncodedCommands& out) {
  out.Clear();
  for (const auto& command : commands) {
    out.Begin(command[0], command.size());
    for (std::size_t i = 1; i < command.size(); ++i) out.Word(command[i]);
  }
}

void BM_Words_HiredisFormatter(benchmark::State& state) {
  const auto commands = BatchWords(Report());
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  std::string out;
  for (auto _ : state) {
    Format(commands, argv, lens, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Words_HiredisFormatter);

void BM_Words_Encoder(benchmark::State& state) {
  const auto commands = BatchWords(Report());
  EncodedCommands out;
  for (auto _ : state) {
    Encode(commands, out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.Bytes().size()));
}
BENCHMARK(BM_Words_Encoder);

void BM_Status_HiredisFormatter(benchmark::State& state) {
  const dto::SystemMetrics metrics = Report();
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  std::string out;
  for (auto _ : state) {
    Format(BatchWords(metrics), argv, lens, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Status_HiredisFormatter);

// As the status store writes a batch.
void BM_Status_Encoder(benchmark::State& state) {
  const dto::SystemMetrics metrics = Report();
  const std::size_t hset_words = 2 + 2 * dto::MetricFields().size() + 2;
  EncodedCommands out;
  for (auto _ : state) {
    out.Clear();
    for (int node = 0; node < kBatch; ++node) {
      const std::string key = Key(node);
      out.Begin("HSET", hset_words);
      out.Word(key);
      systemstatus::AppendRedisFields(metrics, out);
      out.Word("updated_at");
      out.Word(kUpdatedAt);
      out.Begin("EXPIRE", 3);
      out.Word(key);
      out.Word(kTTL);
    }
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.Bytes().size()));
}
BENCHMARK(BM_Status_Encoder);

}  // namespace

BENCHMARK_MAIN();
