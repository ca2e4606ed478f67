#pragma once

#include <exception>
#include <functional>

namespace tavok::shared::errors {

// Walks an error and the causes it wraps (WrappedError, std::nested_exception),
// outermost first, until visit returns true. Returns whether it did.
bool VisitChain(const std::exception_ptr& error, const std::function<bool(const std::exception&)>& visit);

// Whether an exception of type E (or derived from it) stands anywhere in the
// chain: the C++ form of testing a wrapped error against a sentinel.
template <typename E>
bool Is(const std::exception_ptr& error) {
  return VisitChain(error, [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; });
}

}  // namespace tavok::shared::errors
