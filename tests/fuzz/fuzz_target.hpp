#pragma once

// The fuzz targets: one entry per parser of outside input. Each reads one
// input, runs the parser the way a request or an agent's message reaches
// it, and checks what must hold whatever the input. The same entries run
// under libFuzzer (clang, sanitisers; tests/fuzz/CMakeLists.txt) and, over
// the committed corpus and every finding kept there, as ordinary tests
// (tests/unit/fuzz/fuzz_replay_test.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavok::fuzz {

// An input broke an invariant. Under libFuzzer this prints and aborts (the
// input is saved as a crash); in the replay tests it throws, so that the
// failure names the input.
[[noreturn]] void Finding(std::string_view target, std::string_view what);

inline void Expect(bool holds, std::string_view target, std::string_view what) {
  if (!holds) Finding(target, what);
}

inline std::string_view InputText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

int FuzzJSONBinding(const std::uint8_t* data, std::size_t size);
int FuzzJWT(const std::uint8_t* data, std::size_t size);
int FuzzTextTemplate(const std::uint8_t* data, std::size_t size);
int FuzzMarkdown(const std::uint8_t* data, std::size_t size);
int FuzzNodeHubMessage(const std::uint8_t* data, std::size_t size);
int FuzzForwardAgentMessage(const std::uint8_t* data, std::size_t size);
int FuzzListQuery(const std::uint8_t* data, std::size_t size);
int FuzzAddressPolicy(const std::uint8_t* data, std::size_t size);
int FuzzLinkPath(const std::uint8_t* data, std::size_t size);

}  // namespace tavok::fuzz
