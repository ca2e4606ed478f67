/*
 * Walks an exception and its wrapped causes from the outside in, rethrowing each pointer to show
 * the object to the visitor.
 */
#include "internal/shared/errors/chain.hpp"

#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::errors {

namespace {

// Chains are short; the bound only stops a cycle built by mistake.
constexpr int kMaxDepth = 64;

}  // namespace

bool VisitChain(const std::exception_ptr& error, const std::function<bool(const std::exception&)>& visit) {
  std::exception_ptr current = error;
  for (int depth = 0; current && depth <= kMaxDepth; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      if (visit(e)) return true;
      // An AppError is visited, but the walk ends there: its cause is not followed, unlike in
      // CauseOf.
      if (const auto* wrapped = dynamic_cast<const WrappedError*>(&e)) {
        current = wrapped->Cause();
      } else if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
        current = nested->nested_ptr();
      } else {
        current = nullptr;
      }
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace tavok::shared::errors
