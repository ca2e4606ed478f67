#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {

// CORS for the browser front end: the request's Origin is echoed in
// Access-Control-Allow-Origin only when it equals an allowed origin exactly;
// the other five CORS headers go on every answer; OPTIONS answers 204 with
// no body and ends the chain (whether or not a route exists). The list is
// copied when the middleware is built.
HandlerFunc CORS(std::vector<std::string> allowed_origins);

// The origin itself when the list holds it exactly, else "".
std::string GetAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed_origins);

}  // namespace tavok::interfaces::http::middleware
