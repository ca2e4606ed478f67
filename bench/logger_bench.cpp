// Cost of one log record on the request path.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/shared/config/config.hpp"
#include "internal/shared/logger/logger.hpp"

namespace {

using namespace std::chrono_literals;
namespace logger = tavok::shared::logger;

// Formatting only: the sink keeps the line length so the work is not elided.
// Each benchmark thread gets its own logger, so the thread ranges below show
// how formatting scales, not lock contention.
logger::LoggerPtr CountingLogger(logger::Format format, logger::Level level, std::size_t& bytes) {
  return logger::NewLoggerTo([&bytes](std::string_view line) { bytes += line.size(); }, format, level);
}

// The request log's shape: an info record with four attributes.
void BM_JSONInfoFourAttrs(benchmark::State& state) {
  std::size_t bytes = 0;
  const auto log = CountingLogger(logger::Format::JSON, logger::Level::Info, bytes);
  const std::string path = "/api/v1/subscriptions/sub_abc123def456?page=2";
  for (auto _ : state) {
    log->Info("HTTP request completed", "method", "GET", "path", path, "status", 200, "latency", 1234567ns);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JSONInfoFourAttrs)->ThreadRange(1, 8)->UseRealTime();

void BM_ConsoleInfoFourAttrs(benchmark::State& state) {
  std::size_t bytes = 0;
  const auto log = CountingLogger(logger::Format::Console, logger::Level::Info, bytes);
  const std::string path = "/api/v1/subscriptions/sub_abc123def456?page=2";
  for (auto _ : state) {
    log->Info("HTTP request completed", "method", "GET", "path", path, "status", 200, "latency", 1234567ns);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ConsoleInfoFourAttrs);

// A warn record adds the source object.
void BM_JSONWarnWithSource(benchmark::State& state) {
  std::size_t bytes = 0;
  const auto log = CountingLogger(logger::Format::JSON, logger::Level::Info, bytes);
  for (auto _ : state) {
    log->Warn("failed to push subscription change", "subscription_id", 42, "error",
              logger::ErrorText{"connection refused"});
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_JSONWarnWithSource);

// A debug record below the minimum level: dropped before formatting.
void BM_DebugFilteredOut(benchmark::State& state) {
  std::size_t bytes = 0;
  const auto log = CountingLogger(logger::Format::JSON, logger::Level::Info, bytes);
  const std::string sql = "SELECT id, name FROM plans WHERE deleted_at IS NULL";
  for (auto _ : state) {
    log->Debug("database query", "sql", sql, "rows", 3, "elapsed", 250us, "caller", "plan_repository");
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_DebugFilteredOut);

// The whole path through the process logger to a file (/dev/null): Get(),
// the handler's lock and write(2) included; threads share one handler.
void BM_ProcessLoggerJSONToFile(benchmark::State& state) {
  // Installed once, before any thread logs.
  static const bool installed = [] {
    tavok::shared::config::LoggerConfig cfg;
    cfg.Level = "info";
    cfg.Format = "json";
    cfg.OutputPath = "/dev/null";
    logger::Init(cfg);
    return true;
  }();
  benchmark::DoNotOptimize(installed);
  const std::string path = "/api/v1/subscriptions/sub_abc123def456?page=2";
  for (auto _ : state) {
    logger::Info("HTTP request completed", "method", "GET", "path", path, "status", 200, "latency", 1234567ns);
  }
}
BENCHMARK(BM_ProcessLoggerJSONToFile)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
