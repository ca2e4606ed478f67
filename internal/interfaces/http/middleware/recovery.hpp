#pragma once

#include <exception>
#include <string>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::middleware {

// Catches whatever a later step of the same request throws (this process's
// form of a panic, a logger's Fatal included).
//  - A network error ("broken pipe", "connection reset by peer"): the client
//    is gone; the request is aborted without an answer and the error is
//    recorded on the request for the request log.
//  - A network error "connection refused": logged as "connection broken
//    during request" and aborted without an answer.
//  - Anything else: "panic recovered" at error level with the request head
//    (credential headers and URL tokens written as "*"), the error and a
//    stack trace, and a 500 "Internal server error occurred" answer unless
//    the handler had already answered.
// The stack is the one at the catch site (the throw site is gone once the
// exception unwinds); it names the chain the request was in.
HandlerFunc Recovery(shared::logger::LoggerPtr log);

// Whether the error is a network error whose lower-cased text names a broken
// connection: "connection reset by peer", "broken pipe" or "connection
// refused".
bool CheckBrokenConnection(const std::exception_ptr& error);

// The request head as log lines: the request line, then one line per header
// in arrival order, with the values of Authorization, Cookie, X-Node-Token
// and X-Telegram-Bot-Api-Secret-Token written as "*" and URL credentials in
// the request line redacted.
std::vector<std::string> RedactedRequestHead(const Request& request);

}  // namespace tavok::interfaces::http::middleware
