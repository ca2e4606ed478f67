/*
 * Carries one request through its handler chain and collects the response in memory. Reset or
 * ResetShared installs the chain and the path parameters, Next walks it by a shared index, and
 * Abort pushes that index out of range. The written_ flag divides the response into two phases:
 * before it is set, status and headers can be shaped freely; afterwards header changes are ignored
 * and further body data is appended. Lookups of parameters, headers and values are linear scans in
 * which the first match wins.
 */
#include "internal/interfaces/http/request_context.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/json_writer.hpp"
#include "internal/interfaces/http/status_text.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http {

namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
constexpr std::string_view kHTMLContentType = "text/html; charset=utf-8";

// Splits the raw query into decoded pairs in their order of arrival, keeping duplicates. A key
// without "=" gets an empty value, and a pair that cannot be decoded is skipped without failing
// the rest. For example "a=1&b&&c;d=2" gives a with "1" and b with "", while the empty piece and
// the one with the semicolon are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A semicolon is no longer a separator; pairs holding one are dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = shared::utils::QueryUnescape(key);
    if (!k) continue;
    auto v = shared::utils::QueryUnescape(value);
    if (!v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Stands in for the connection's stream when a Context runs without one (a
// handler exercised outside a server): it keeps what was written.
class BufferedStream final : public StreamWriter {
 public:
  bool Write(std::string data) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    chunks_.push_back(std::move(data));
    return true;
  }
  // A null pointer counts as a failed write; otherwise the bytes are copied into the buffer.
  bool Write(std::shared_ptr<const std::string> data) override { return data && Write(*data); }
  void Close() override {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // The callback is taken out under the lock but run after it is released, because a callback
      // that calls Closed or Write would otherwise deadlock on mu_. The closed_ check above keeps
      // a second Close from running it again.
      cb = std::move(on_close_);
    }
    if (cb) cb();
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void OnClose(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    on_close_ = std::move(callback);
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<std::string> chunks_;
  std::function<void()> on_close_;
};

}  // namespace

// client_ip_ reads the member request_, not the parameter, which has been moved from by then. This
// relies on request_ being declared before client_ip_ in the class.
Context::Context(Request request, shared::Context ctx)
    : request_(std::move(request)), ctx_(std::move(ctx)), client_ip_(request_.peer_ip) {}

Context::~Context() = default;

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Context::Query(std::string_view key) const {
  // The query is parsed on first use and kept, so requests that never ask for a parameter pay
  // nothing. The cache is mutable and has no lock, so a Context must not be queried from several
  // threads at once.
  if (!query_cache_) query_cache_ = ParseQuery(request_.raw_query);
  for (const auto& [k, v] : *query_cache_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Context::DefaultQuery(std::string_view key, std::string_view fallback) const {
  auto v = Query(key);
  return v ? std::move(*v) : std::string(fallback);
}

std::string Context::GetHeader(std::string_view name) const {
  for (const auto& h : request_.headers) {
    if (shared::utils::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

// Searches each Cookie header in turn and returns the first match. Pieces without "=" are skipped
// and one pair of surrounding double quotes is removed, but nothing is decoded: from a=1; b="x y"
// the name b yields x y.
std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (const auto& h : request_.headers) {
    if (!shared::utils::EqualFoldASCII(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void Context::Set(const std::string& key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

// The pointer leads into values_, so a later Set of a new key may reallocate the vector and leave
// it dangling. Use it before setting anything else.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The position starts before the first handler; each call moves on and runs
// handlers until the end of the chain, so a middleware that returns without
// calling Next still lets the rest of the chain run. Abort moves the
// position past any chain, which ends every loop that is still running.
void Context::Next() {
  // With handlers A, B and C, the first call runs A at index 0. If A calls Next, the index becomes
  // 1 and the inner loop runs B and C, ending at 3; back in the outer loop it rises to 4, so
  // nothing runs twice. An Abort made before the first call is kept, because the index is set to 0
  // only when it is below kAbortIndex.
  if (!started_) {
    started_ = true;
    if (index_ < kAbortIndex) index_ = 0;
  } else {
    ++index_;
  }
  const HandlersChain& chain = *chain_ref_;
  while (index_ < chain.size()) {
    chain[index_](*this);
    ++index_;
  }
}

void Context::AbortWithStatus(int status) {
  Status(status);
  // Marks the response as complete even though no body was given, so that headers set later are
  // ignored.
  written_ = true;
  Abort();
}

void Context::SetHeader(std::string_view name, std::string value) {
  if (written_) return;  // the header block is already on its way
  bool replaced = false;
  auto it = response_headers_.begin();
  while (it != response_headers_.end()) {
    if (shared::utils::EqualFoldASCII(it->name, name)) {
      // The first header of that name keeps its place and takes the new value; later ones of the
      // same name are erased. The flag also guards value, which is empty once moved.
      if (!replaced) {
        it->value = std::move(value);
        replaced = true;
        ++it;
      } else {
        it = response_headers_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) response_headers_.push_back(HeaderField{std::string(name), std::move(value)});
}

void Context::AddHeader(std::string name, std::string value) {
  if (written_) return;
  response_headers_.push_back(HeaderField{std::move(name), std::move(value)});
}

void Context::JSON(int status, const nlohmann::json& body) { Data(status, kJSONContentType, DumpJSON(body)); }

void Context::JSON(int status, const nlohmann::ordered_json& body) { Data(status, kJSONContentType, DumpJSON(body)); }

void Context::JSONText(int status, std::string body) { Data(status, kJSONContentType, std::move(body)); }

// A second write after the first appends to the body and leaves the status
// and headers of the first in place: they count as sent.
void Context::Data(int status, std::string_view content_type, std::string body) {
  if (written_) {
    response_body_ += body;
    return;
  }
  status_ = status;
  // A Content-Type the handler set beforehand wins over the content_type argument.
  bool has_type = false;
  for (const auto& h : response_headers_) {
    if (shared::utils::EqualFoldASCII(h.name, "Content-Type")) {
      has_type = true;
      break;
    }
  }
  if (!has_type) response_headers_.push_back(HeaderField{"Content-Type", std::string(content_type)});
  response_body_ = std::move(body);
  written_ = true;
}

void Context::String(int status, std::string body) { Data(status, kTextContentType, std::move(body)); }

void Context::Redirect(int status, std::string location) {
  if (written_) return;
  // Browsers show the body of a GET redirect when they do not follow it.
  std::string body;
  bool has_type = std::any_of(response_headers_.begin(), response_headers_.end(), [](const HeaderField& h) {
    return shared::utils::EqualFoldASCII(h.name, "Content-Type");
  });
  if (!has_type && (request_.method == "GET" || request_.method == "HEAD")) {
    // The link is built before SetHeader below moves location away. When the handler has already
    // chosen a Content-Type, or the method is neither GET nor HEAD, the body stays empty.
    body = "<a href=\"" + shared::utils::HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    response_headers_.push_back(HeaderField{"Content-Type", std::string(kHTMLContentType)});
  }
  SetHeader("Location", std::move(location));
  status_ = status;
  response_body_ = std::move(body);
  written_ = true;
}

std::shared_ptr<StreamWriter> Context::Stream(int status, std::size_t queue_limit) {
  // A second call returns the stream already open and ignores its own status and queue limit.
  if (stream_) return stream_;
  stream_queue_limit_ = queue_limit;
  if (!written_) status_ = status;
  written_ = true;
  if (stream_factory_) {
    // The factory receives this Context, so the status and queue limit are stored before it is
    // called.
    stream_ = stream_factory_(*this);
  }
  if (!stream_) stream_ = std::make_shared<BufferedStream>();
  return stream_;
}

// Takes ownership of the chain and pattern, so both references point at this object's own members.
// Only the routing state starts over, which also undoes an earlier Abort; values, recorded errors
// and any response already written remain.
void Context::Reset(HandlersChain chain, std::string full_path,
                    std::vector<std::pair<std::string, std::string>> params) {
  chain_ = std::move(chain);
  full_path_ = std::move(full_path);
  chain_ref_ = &chain_;
  full_path_ref_ = &full_path_;
  params_ = std::move(params);
  index_ = 0;
  started_ = false;
}

void Context::ResetShared(const HandlersChain& chain, const std::string& full_path,
                          std::vector<std::pair<std::string, std::string>> params) {
  chain_.clear();
  // Only addresses are stored here, so a temporary chain or pattern would leave Next and FullPath
  // reading freed memory.
  chain_ref_ = &chain;
  full_path_ref_ = &full_path;
  params_ = std::move(params);
  index_ = 0;
  started_ = false;
}

}  // namespace tavok::interfaces::http
