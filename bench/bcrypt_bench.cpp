// Password hashes per second at the configured default cost (12) and at the
// fallback cost (10): the price of every registration, login and password
// change.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/infrastructure/auth/bcrypt_password_hasher.hpp"

namespace {

using tavok::infrastructure::auth::BcryptPasswordHasher;

void BM_BcryptHash(benchmark::State& state) {
  const BcryptPasswordHasher hasher(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(hasher.Hash("correct horse 42"));
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BcryptHash)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BcryptVerify(benchmark::State& state) {
  const BcryptPasswordHasher hasher(state.range(0));
  const std::string hash = hasher.Hash("correct horse 42");
  for (auto _ : state) hasher.Verify("correct horse 42", hash);
  state.counters["verifies/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BcryptVerify)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
