/*
 * Compares the request's Origin with a fixed list and sets the CORS headers before the rest of the
 * chain runs. An unlisted origin is not refused here: it goes without Access-Control-Allow-Origin,
 * and the browser keeps the answer from the page.
 */
#include "internal/interfaces/http/middleware/cors.hpp"

#include <utility>

namespace tavok::interfaces::http::middleware {

std::string GetAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed_origins) {
  if (origin.empty()) return {};
  for (const std::string& allowed : allowed_origins) {
    // Compared byte for byte, so a list entry written with a trailing slash never matches:
    // browsers send the origin without one.
    if (allowed == origin) return allowed;
  }
  return {};
}

HandlerFunc CORS(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](Context& c) {
    std::string origin = GetAllowedOrigin(c.GetHeader("Origin"), allowed);
    if (!origin.empty()) {
      c.SetHeader("Access-Control-Allow-Origin", std::move(origin));
      // The answer now depends on the Origin header: a shared cache must not
      // hand it to a page of another origin.
      c.AddHeader("Vary", "Origin");
    }
    // Browsers reject the wildcard "*" together with credentials, so the matching origin has to be
    // echoed by name.
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    c.SetHeader("Access-Control-Allow-Headers",
                "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, Accept, Origin, "
                "Cache-Control, X-Requested-With, X-Request-ID");
    c.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS");
    c.SetHeader("Access-Control-Expose-Headers", "Content-Length, X-Request-ID");
    c.SetHeader("Access-Control-Max-Age", "86400");
    // Browsers send preflights without credentials, so one must end here, before a later
    // authentication step could refuse it.
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace tavok::interfaces::http::middleware
