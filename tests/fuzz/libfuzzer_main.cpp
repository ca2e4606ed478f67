// The libFuzzer entry of one fuzz program: TAVOK_FUZZ_ENTRY names the
// target (tests/fuzz/CMakeLists.txt sets it per program).

#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

void Finding(std::string_view target, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(), static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace tavok::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return TAVOK_FUZZ_ENTRY(data, size);
}
