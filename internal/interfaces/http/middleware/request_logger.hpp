#pragma once

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::middleware {

// The request log, first in every chain: one "HTTP request completed" record
// per request after the rest of the chain ran, with method, path (URL
// credentials written as "*"), status, latency, client_ip, user_agent and,
// when the request recorded errors, error. Level: error from 500, info
// below 400, warn in between. Without a logger the process logger is used,
// looked up per request so that a later logger.Init is honoured.
HandlerFunc Logger(shared::logger::LoggerPtr log);

}  // namespace tavok::interfaces::http::middleware
