#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tavok::testing {

// Parses `html` as a browser would (a fragment in a div) and answers the
// first thing in it that could run code, or an empty text when there is
// none: a script-like or foreign element, an event-handler or style
// attribute, or an address attribute whose scheme, read the way browsers
// read it (surrounding controls and spaces dropped, tabs and line breaks
// removed, any letter case), is not http, https or mailto. Broken UTF-8 in
// the text counts as a finding too: it would break the JSON answer.
std::string FindUnsafeHTML(std::string_view html);

// Random input for the sanitiser and the renderer: fragments of hostile and
// ordinary HTML and Markdown, entity and case tricks, broken tags and
// random bytes, glued together and sometimes cut or mutated.
std::string RandomHostileInput(std::mt19937_64& rng);

}  // namespace tavok::testing
