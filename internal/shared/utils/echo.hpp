#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The most items of a client's list that an answer names.
inline constexpr std::size_t kEchoItems = 10;

// A client's list as an answer names it, "[a b c]": each item echoed, and
// past kEchoItems items the first ones and "... and N more (M in all)", as
// the records show a long list.
std::string EchoList(const std::vector<std::string>& items);

// The last bound on one text of an error answer (its message, its details)
// or of a record (its message, each field's text), which the answer and
// the log apply where they write: whatever a site forgot to echo, an
// answer or a record line never carries more than this of one text.
// Above anything an operator reads in one field (an error's whole chain,
// a statement the database log shows); see the README for what it cuts.
inline constexpr std::size_t kTextBytes = 16 * 1024;

// The text itself when it is at most `most` bytes long; else its longest
// start that ends between characters and leaves room for "…", and "…": at
// most `most` bytes in all. The cut never splits a character, so a valid
// text stays valid UTF-8.
std::string BoundText(std::string_view text, std::size_t most = kTextBytes);

}  // namespace tavok::shared::utils
