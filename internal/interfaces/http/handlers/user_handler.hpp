#pragma once

#include "internal/interfaces/http/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::handlers {

// The user-management routes and the two probes of the process. The
// user-management operations arrive with the users subsystem; the probes
// need nothing.
class UserHandler {
 public:
  explicit UserHandler(shared::logger::LoggerPtr log = nullptr);

  // GET /health: 200 {"status":"healthy","service":"tavok"}, no envelope.
  void HealthCheck(Context& c) const;
  // GET /version: 200 {"version": the build's version text}, no envelope.
  void Version(Context& c) const;

 private:
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
