#pragma once

#include <string>
#include <string_view>

namespace tavok::interfaces::http::middleware {

// Credentials that travel in URLs, written as "*" wherever a URL reaches the
// logs: the value of every "token" query parameter, the "code" and "state"
// of the OAuth callback (either signs a browser in while it is fresh), and
// the link token of the subscription-link paths (/s/<token> and
// /s/<token>/<format>).

// The raw query with each credential value replaced; every other byte as
// sent.
std::string RedactQuery(std::string_view raw_query);

// The path with the link token segment replaced.
std::string RedactPath(std::string_view path);

// "path" or "path?query", both redacted; the query part only when non-empty.
std::string RedactTarget(std::string_view path, std::string_view raw_query);

}  // namespace tavok::interfaces::http::middleware
