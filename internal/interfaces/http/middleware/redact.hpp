#pragma once

#include <string>
#include <string_view>

namespace tavok::interfaces::http::middleware {

// Credentials that travel in URLs, written as "*" wherever a URL reaches the
// logs: the value of every "token" query parameter, the "code" and "state"
// of the OAuth callback (either signs a browser in while it is fresh), and
// the link token of the subscription-link paths (/s/<token> and
// /s/<token>/<format>) however they are spelt.

// The raw query with each credential value replaced; every other byte as
// sent.
std::string RedactQuery(std::string_view raw_query);

// The path with every segment that follows an "s" segment replaced by "*",
// every other byte as sent. Segments are read as a forgiving reader would:
// "S" is "s", escapes are undone ("%2F" separates too), parameters after
// ";" are cut, and empty and dot segments are passed over, so
// "//s/<token>", "/S/<token>", "/./s/<token>", "/s;x/<token>" and
// "/s//<token>/clash" all lose the token.
std::string RedactPath(std::string_view path);

// "path" or "path?query", both redacted; the query part only when non-empty.
std::string RedactTarget(std::string_view path, std::string_view raw_query);

}  // namespace tavok::interfaces::http::middleware
