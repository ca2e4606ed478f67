#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavok::shared::utils {

// The most characters of a client's text that an answer or a record shows.
inline constexpr std::size_t kEchoCharacters = 64;

// A piece of what a client sent, as an answer or a record repeats it: the
// text itself when it is at most kEchoCharacters characters long, else its
// first kEchoCharacters characters and "…". A megabyte sent is then never
// a megabyte answered or logged. The cut falls between characters (each
// byte of a broken sequence counts as one), so a cut text stays the UTF-8
// it was. `most` widens the bound for a text whose ordinary form is longer
// (a browser's User-Agent runs past 100 characters).
std::string Echo(std::string_view text, std::size_t most = kEchoCharacters);

}  // namespace tavok::shared::utils
