#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::notification {

// Runs one step of a use case. On failure the step is logged at error level
// ("<log_message>", with "error" and the given fields) and its failure
// thrown wrapped: "<context>: <cause>" with the cause reachable, or, given
// an AppError, that error with "%w" replaced by the cause's text. A step
// whose failure is a refusal (given as a refusing AppError, or one the
// step passes on) is the client's to mend: the request's own record
// carries it, and the step writes none.
template <typename As, typename Fn, typename... Fields>
decltype(auto) LoggedStep(const shared::logger::LoggerPtr& log, std::string_view log_message, const As& as, Fn&& fn,
                          const Fields&... fields) {
  const auto record = shared::errors::UnlessRefused(shared::logger::OnFailure(log, log_message, fields...));
  if constexpr (std::is_same_v<std::decay_t<As>, shared::errors::AppError>) {
    if (as.Code() < 500) return shared::errors::WrapErrors(as, std::forward<Fn>(fn));
    return shared::errors::WrapErrors(as, [&]() -> decltype(auto) { return shared::errors::Observed(fn, record); });
  } else {
    return shared::errors::WrapErrors(std::string_view(as), std::forward<Fn>(fn), record);
  }
}

// Loads one entity by id: a missing one is the not-found AppError
// `not_found` (the client's mistake: no record but the request's own), any
// other failure stays a plain error ("<log_message>: <cause>"), logged as
// `log_message` with the id.
template <typename Fn>
decltype(auto) FindByIDLogged(const shared::logger::LoggerPtr& log, std::string_view log_message,
                              std::string_view not_found, std::uint64_t id, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (shared::errors::IsNotFoundError(failure)) throw shared::errors::NewNotFoundError(std::string(not_found));
    log->Error(log_message, "error", failure, "id", id);
    shared::errors::Wrap(std::string(log_message), failure);
  }
}

}  // namespace tavok::application::notification
