/*
 * Sends blocking HTTP requests through libcurl and converts form data to and from its URL-encoded
 * text. Do checks the request, works out one time limit, configures a fresh curl handle and runs
 * it, while the callbacks gather headers and body into a Transfer on its stack. Callbacks can only
 * signal failure to curl by their return value, so they leave flags in the Transfer from which Do
 * picks the exception. Requests that cannot be built, responses that break off and other failures
 * get different exception types, which callers can tell apart.
 */
#include "internal/infrastructure/services/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/strings.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::infrastructure::services {

namespace {

using shared::errors::Error;

constexpr long kMaxRedirects = 10;

// Global set-up is not thread-safe in every libcurl build, so call_once makes clients constructed
// at the same time wait for a single run.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters: what a method or a header name may hold.
bool IsToken(std::string_view s) {
  // Needed because all_of is true for an empty range.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the plain literal, the view would
  // stop before it. A line break would start another header line, and a NUL would cut the value
  // short once it is passed as a C string.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view TrimHeaderLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Checks the URL the way libcurl will read it, so that a malformed one is
// reported as a request that could not be built rather than as a transport
// failure.
void CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw Error("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    throw InvalidRequestError(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    throw InvalidRequestError("invalid URL: no scheme");
  }
  // Copied first because curl_url_get allocates the text and curl_free releases it; the error
  // message below still needs it.
  const std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") throw InvalidRequestError("unsupported protocol scheme \"" + s + "\"");
}

// State of one call to Do, reached by the callbacks through their user pointer, so it must outlive
// curl_easy_perform.
struct Transfer {
  const shared::Context* ctx = nullptr;
  std::size_t max_body = 0;
  HttpResponse response;
  bool headers_done = false;
  bool body_too_large = false;
  bool cancelled = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The data is not NUL-terminated, so its length comes from size * n. Returning anything other
  // than this length makes curl abort the transfer.
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response begins (an interim 1xx or the target of a redirect):
    // only the last one's headers and body are the answer.
    t->response.Headers.clear();
    t->response.Body.clear();
    // Reset so that a failure while waiting for a redirect target's headers is not taken for a
    // broken body.
    t->headers_done = false;
    return len;
  }
  const std::string_view trimmed = TrimHeaderLine(line);
  // The blank line that ends a header block is empty once its line break is trimmed.
  if (trimmed.empty()) {
    t->headers_done = true;
    return len;
  }
  // Splits at the first colon only, so "Location: a:b" keeps "a:b" as its value. Repeated headers
  // are kept as separate entries in arrival order.
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.Headers.push_back(
      HttpHeader{std::string(trimmed.substr(0, colon)), std::string(TrimHeaderLine(trimmed.substr(colon + 1)))});
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Checked before appending, so the stored body never passes the limit: with a limit of 10 and 8
  // bytes held, a chunk of 2 fits and a chunk of 3 ends the transfer.
  if (t->response.Body.size() + len > t->max_body) {
    t->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.Body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // curl calls this regularly during the transfer, also when no data moves, which is how a
  // cancelled context interrupts a stalled request. A non-zero return aborts it.
  if (t->ctx->Cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// curl_easy_setopt is variadic and cannot convert its argument, so T must be exactly the type the
// option expects: hence 1L rather than 1, and the casts to long and curl_off_t.
template <typename T>
void SetOpt(CURL* h, CURLoption opt, T value) {
  if (CURLcode rc = curl_easy_setopt(h, opt, value); rc != CURLE_OK) {
    throw Error(std::string("failed to configure request: ") + curl_easy_strerror(rc));
  }
}

}  // namespace

// Returns the first match, ignoring ASCII case. An absent header and one with an empty value look
// the same to the caller.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (::tavok::shared::utils::EqualFoldASCII(h.Name, name)) return h.Value;
  }
  return {};
}

std::string DefaultUserAgent() { return "tavok/" + std::string(shared::version::Current()); }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (options_.UserAgent.empty()) options_.UserAgent = DefaultUserAgent();
  GlobalInit();
}

// Throws InvalidRequestError before any network use when the method, URL or a header is malformed.
// An HTTP error status is not a failure here: a 404 comes back as an ordinary response.
HttpResponse HttpClient::Do(const shared::Context& ctx, const HttpRequest& request) const {
  if (!IsToken(request.Method)) throw InvalidRequestError("invalid method \"" + request.Method + "\"");
  CheckURL(request.URL);
  bool has_user_agent = false;
  for (const auto& h : request.Headers) {
    if (!IsToken(h.Name)) throw InvalidRequestError("invalid header field name \"" + h.Name + "\"");
    if (HasLineBreak(h.Value)) throw InvalidRequestError("invalid header field value for \"" + h.Name + "\"");
    if (::tavok::shared::utils::EqualFoldASCII(h.Name, "User-Agent")) has_user_agent = true;
  }

  if (ctx.Cancelled()) throw Error("context canceled");
  if (ctx.Expired()) throw Error("context deadline exceeded");

  // The tighter of the request's (or client's) time-out and the context's
  // deadline; remember which one it was to name the failure.
  using Ms = std::chrono::milliseconds;
  Ms timeout = request.Timeout.count() > 0 ? request.Timeout : options_.Timeout;
  bool deadline_binds = false;
  if (auto deadline = ctx.Deadline()) {
    // Rounded up and held to at least 1 ms because curl reads 0 as no limit. With 1200.4 ms left
    // and a 30000 ms time-out, the limit becomes 1201 ms and the deadline is the one that binds; a
    // deadline that has just passed gives 1 ms.
    const auto left = std::chrono::ceil<Ms>(*deadline - std::chrono::steady_clock::now());
    const Ms remaining = std::max(left, Ms(1));
    if (timeout.count() <= 0 || remaining <= timeout) {
      timeout = remaining;
      deadline_binds = true;
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw Error("failed to create request: out of memory");
  CURL* h = easy.get();

  Transfer t;
  t.ctx = &ctx;
  t.max_body = options_.MaxResponseBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add_header = [&headers](const std::string& line) {
    // On failure curl returns null and leaves the list intact, so the owner still frees it.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw Error("failed to create request: out of memory");
    // The returned head takes in the old list, so ownership is let go before reset; otherwise
    // reset would free nodes still in use.
    headers.release();
    headers.reset(next);
  };
  // No "Expect: 100-continue" round trip before larger bodies.
  add_header("Expect:");
  if (!has_user_agent) add_header("User-Agent: " + options_.UserAgent);
  for (const auto& hd : request.Headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    add_header(hd.Value.empty() ? hd.Name + ";" : hd.Name + ": " + hd.Value);
  }

  SetOpt(h, CURLOPT_URL, request.URL.c_str());
  SetOpt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies the same limit to redirect targets, so a server cannot send the client on to another
  // scheme such as file.
  SetOpt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  SetOpt(h, CURLOPT_NOSIGNAL, 1L);
  SetOpt(h, CURLOPT_ERRORBUFFER, errbuf);
  // curl keeps only the pointer to this list, so it must live until the transfer is over.
  SetOpt(h, CURLOPT_HTTPHEADER, headers.get());
  SetOpt(h, CURLOPT_ACCEPT_ENCODING, "");
  SetOpt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOpt(h, CURLOPT_HEADERDATA, &t);
  SetOpt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOpt(h, CURLOPT_WRITEDATA, &t);
  // The progress callback is off by default; without this line cancellation would go unnoticed
  // during the transfer.
  SetOpt(h, CURLOPT_NOPROGRESS, 0L);
  SetOpt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  SetOpt(h, CURLOPT_XFERINFODATA, &t);
  if (options_.FollowRedirects) {
    SetOpt(h, CURLOPT_FOLLOWLOCATION, 1L);
    SetOpt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (timeout.count() > 0) SetOpt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  if (request.Method == "GET") {
    SetOpt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.Method == "HEAD") {
    // Tells curl to expect no body; merely renaming the method to HEAD would leave it waiting for
    // one.
    SetOpt(h, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the method word. A PUT with a body is thus sent by curl's POST machinery
    // under the name PUT, and a DELETE without one runs like a GET under its own name.
    if (request.Method != "POST") SetOpt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (request.Method == "POST" || !request.Body.empty()) {
      // The explicit size lets the body hold NUL bytes, and an empty POST still announces length
      // 0. The body is not copied, so request must stay alive through the transfer.
      SetOpt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      SetOpt(h, CURLOPT_POSTFIELDS, request.Body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The order matters: cancellation, the context's deadline and the size limit are named first,
    // since curl's own text would describe them only as an abort, a time-out or a write error.
    if (t.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Cancelled())) throw Error("context canceled");
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_binds) throw Error("context deadline exceeded");
    if (t.body_too_large) {
      throw ResponseBodyError("response body exceeds " + std::to_string(options_.MaxResponseBytes) + " bytes");
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Once the headers are complete, a failure means the response arrived but its body could not
    // be read in full.
    if (t.headers_done) throw ResponseBodyError(text);
    throw Error(text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.Status = static_cast<int>(status);
  // A member is not moved implicitly on return, so without std::move the whole body would be
  // copied.
  return std::move(t.response);
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Must be unsigned: a byte above 0x7F could be negative as char and index outside kHex. "a b/"
    // becomes "a+b%2F", and UTF-8 text is escaped byte by byte.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Keeps the order and any duplicate names: a = "1 2" and b empty give "a=1+2&b=".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string QueryUnescape(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Decodes leniently: "%41+b" gives "A b", while an escape that is cut off or not hex, as in
    // "100%" or "%zz", is copied unchanged. The bound i + 2 keeps both digits inside the text.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its value.
    // "a=1&&b&c=x=y" gives a = "1", b empty and c = "x=y": empty parts are dropped and only the
    // first "=" separates.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(QueryUnescape(part), std::string());
    } else {
      out.emplace_back(QueryUnescape(part.substr(0, eq)), QueryUnescape(part.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace tavok::infrastructure::services
