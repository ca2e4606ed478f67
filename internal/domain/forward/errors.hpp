#pragma once

#include "internal/shared/errors/app_error.hpp"

// Errors of the forward domain that callers throw and catch by type.
namespace tavok::domain::forward {

class ErrRuleNotFound : public ::tavok::shared::errors::Error {
 public:
  ErrRuleNotFound() : Error("forward rule not found") {}
};

class ErrAgentNotFound : public ::tavok::shared::errors::Error {
 public:
  ErrAgentNotFound() : Error("forward agent not found") {}
};

class ErrInvalidIPVersion : public ::tavok::shared::errors::Error {
 public:
  ErrInvalidIPVersion() : Error("invalid IP version, must be auto, ipv4 or ipv6") {}
};

}  // namespace tavok::domain::forward
