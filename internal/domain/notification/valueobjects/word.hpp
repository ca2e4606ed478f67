#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tavok::domain::notification::valueobjects {

// A text restricted to a fixed set of words, compared exactly. A value may
// hold any text (storage and requests hand over texts unchecked); IsValid
// tells whether it is one of the set's words. `Words` names the set:
// a type with a static `const std::set<std::string, std::less<>>& Valid()`.
template <typename Words>
class Word {
 public:
  Word() = default;
  explicit Word(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  bool IsValid() const { return Words::Valid().contains(value_); }

  friend bool operator==(const Word&, const Word&) = default;

 protected:
  bool Is(std::string_view word) const { return value_ == word; }

 private:
  std::string value_;
};

}  // namespace tavok::domain::notification::valueobjects
