#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::testing {

// The text of what f throws, or `none` when it throws nothing.
inline std::string ErrorText(const std::function<void()>& f, std::string none = "<no error>") {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return none;
}

// The same, "" when f throws nothing.
inline std::string ErrorOf(const std::function<void()>& f) { return ErrorText(f, ""); }

// Expects `build` to be refused for a required port left out: an
// std::invalid_argument whose text is `refusal`.
inline void ExpectRefusedWith(const std::string& refusal, const std::function<void()>& build) {
  try {
    build();
    ADD_FAILURE() << refusal << ": built without it";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
}

// How a call ended, as a client of the use case sees it: "ok", an
// AppError as "<status> <message>[ (<details>)]", anything else as
// "plain <text>".
inline std::string Outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const shared::errors::AppError& e) {
    return std::to_string(e.Code()) + " " + e.Message() + (e.Details().empty() ? "" : " (" + e.Details() + ")");
  } catch (const std::exception& e) {
    return std::string("plain ") + e.what();
  }
}

// The same as the answer to a request reads it: an AppError anywhere in the
// chain of wrapped causes decides, as it does for Respond.
inline std::string AnswerOf(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (const auto e = shared::errors::GetAppError(failure)) {
      return std::to_string(e->Code()) + " " + e->Message() + (e->Details().empty() ? "" : " (" + e->Details() + ")");
    }
    return "plain " + shared::errors::Message(failure);
  }
}

}  // namespace tavok::testing
