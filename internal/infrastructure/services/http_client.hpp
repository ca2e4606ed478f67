#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::services {

struct HttpHeader {
  std::string Name;
  std::string Value;
};

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;  // http or https only
  // Sent as given, after the client's own; a "User-Agent" here replaces the
  // default one.
  std::vector<HttpHeader> Headers;
  std::string Body;
  // The whole exchange, connect to last byte; 0 takes the client's.
  std::chrono::milliseconds Timeout{0};
};

struct HttpResponse {
  int Status = 0;
  // The final response's header lines in arrival order (after redirects,
  // only the last response's).
  std::vector<HttpHeader> Headers;
  std::string Body;

  // The first header of that name, compared without regard to case; "" when
  // absent.
  std::string Header(std::string_view name) const;
};

// The request could not be built (malformed URL, a scheme other than http
// and https, a header or method with characters HTTP forbids); nothing was
// sent.
class InvalidRequestError : public shared::errors::Error {
 public:
  using shared::errors::Error::Error;
};

// The status line and headers arrived but the body did not (connection lost
// mid-body, time-out while reading it, or a body above the client's limit).
class ResponseBodyError : public shared::errors::Error {
 public:
  using shared::errors::Error::Error;
};

struct HttpClientOptions {
  // Applies to every request that sets none of its own; 0 means none.
  std::chrono::milliseconds Timeout{0};
  // Empty means DefaultUserAgent().
  std::string UserAgent;
  // A larger body fails the request with ResponseBodyError, so that an
  // answer cannot grow without bound in memory.
  std::size_t MaxResponseBytes = 16 * 1024 * 1024;
  // Up to 10 redirects, http and https only.
  bool FollowRedirects = true;
};

// "tavok/<version>". Some APIs (GitHub's among them) refuse requests that
// carry no User-Agent at all.
std::string DefaultUserAgent();

// A small blocking HTTP client over libcurl for calls to outside services.
// Immutable and safe to share between threads; every request runs on its own
// connection, on the calling thread.
//
// The caller's context bounds each request: its deadline shortens the
// time-out, and cancelling it aborts the transfer within about a second (the
// check runs from libcurl's progress callback). Failures are thrown as
// errors::Error with libcurl's text ("context deadline exceeded" and
// "context canceled" when the context ended the request); the URL is never
// part of the text, because some APIs carry credentials in it.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Any status is a response; only transport failures throw.
  HttpResponse Do(const shared::Context& ctx, const HttpRequest& request) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// application/x-www-form-urlencoded, the way query strings and form bodies
// are written: unreserved characters as they are, space as "+", every other
// byte as %XX.
std::string QueryEscape(std::string_view text);
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);
// The reverse; a malformed escape keeps its text as it stands.
std::string QueryUnescape(std::string_view text);
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);

}  // namespace tavok::infrastructure::services
