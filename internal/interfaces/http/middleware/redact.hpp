#pragma once

#include <string>
#include <string_view>

namespace tavok::interfaces::http::middleware {

// Credentials that travel in URLs, written as "*" wherever a URL reaches the
// logs: the value of every "token" query parameter, the "code" and "state"
// of the OAuth callback (either signs a browser in while it is fresh), and
// the link token of the subscription-link paths (/s/<token> and
// /s/<token>/<format>), also where a client mistyped its link.

// The raw query with each credential value replaced; every other byte as
// sent.
std::string RedactQuery(std::string_view raw_query);

// The path with its link token taken out wherever it may stand: all that
// follows the first segment that reads "s" (the link routes'
// /s/<token>[/<format>], logged "/s/*"), and every run of 32 or more
// characters of a token's alphabet ([A-Za-z0-9_-], escaped or not), are
// each written "*"; every other byte as sent. Segments are read as the
// router reads them: split at "/", each decoded on its own ("%73" reads
// "s"; "%2F" separates nothing).
std::string RedactPath(std::string_view path);

// "path" or "path?query", both redacted; the query part only when non-empty.
std::string RedactTarget(std::string_view path, std::string_view raw_query);

}  // namespace tavok::interfaces::http::middleware
