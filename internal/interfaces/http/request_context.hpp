#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.hpp"

namespace tavok::interfaces::http {

struct HeaderField {
  std::string name;
  std::string value;
};

// What the connection read: the method, the target split into path and raw
// query, the header lines in arrival order and the whole body.
struct Request {
  std::string method;
  std::string target;     // as sent: path plus "?" and raw query
  std::string path;       // target up to "?", percent-decoding not applied
  std::string raw_query;  // after "?", empty when absent
  int version = 11;       // 10 or 11
  std::vector<HeaderField> headers;
  std::string body;
  std::string peer_ip;  // address of the connection's peer
  std::uint16_t peer_port = 0;
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// The key of a typed value a request carries for later steps: declared once
// as a constant beside the code that puts and finds the value, so that
// neither the key nor the value's type can be mistaken (see Context::Put).
template <typename T>
class ContextSlot {
 public:
  constexpr ContextSlot() = default;
  ContextSlot(const ContextSlot&) = delete;
  ContextSlot& operator=(const ContextSlot&) = delete;
};

// A writer for a response that stays open (server-sent events). Writes are
// queued and never block the caller; Close ends the response.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues bytes; false when the stream is closed or its queue is full.
  virtual bool Write(std::string data) = 0;
  // Queues bytes that stay shared (one event frame that many streams send):
  // the writer keeps a reference until they are written, never a copy.
  virtual bool Write(std::shared_ptr<const std::string> data) = 0;
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Called once when the peer goes away or the stream is closed.
  virtual void OnClose(std::function<void()> callback) = 0;
};

// Takes over the connection after the handler returns, for protocols that
// leave HTTP behind (websockets). The HTTP layer calls it with an opaque
// pointer to its transport; only code inside internal/interfaces/http and
// the agent hubs knows what it points to.
using UpgradeFunc = std::function<void(void* transport, const Request& request)>;

// One request on its way through the middleware chain and the handler.
// Handlers read the request, put values for later steps, and write exactly
// one response (or start a stream, or ask for an upgrade).
class Context {
 public:
  Context(Request request, shared::Context ctx);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  const Request& Req() const { return request_; }
  const std::string& Method() const { return request_.method; }
  const std::string& Path() const { return request_.path; }
  const std::string& RawQuery() const { return request_.raw_query; }
  const std::string& Body() const { return request_.body; }
  // The route pattern that matched ("/users/:id"), empty when none did.
  const std::string& FullPath() const { return *full_path_ref_; }
  // A path parameter of the matched route; empty when absent.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view fallback) const;
  // A request header, names compared without regard to case; "" when absent.
  std::string GetHeader(std::string_view name) const;
  // A cookie's raw value; nullopt when the request has no such cookie.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The client's address: the peer, or the forwarded address when the peer
  // is a trusted proxy (set by the engine before the chain runs).
  const std::string& ClientIP() const { return client_ip_; }
  void SetClientIP(std::string ip) { client_ip_ = std::move(ip); }

  // ---- values for later steps (user_id, user_role, ...)
  void Set(const std::string& key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <typename T>
  std::optional<T> GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    if (v == nullptr) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }
  // A typed value under its slot, replacing the one there; returns it in
  // place. A route's inline probe and its handler share what the probe read
  // of the request this way.
  template <typename T>
  T& Put(const ContextSlot<T>& slot, T value) {
    SlotValue held(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
    T& placed = *static_cast<T*>(held.get());
    for (auto& [key, v] : slots_) {
      if (key == &slot) {
        v = std::move(held);
        return placed;
      }
    }
    slots_.emplace_back(&slot, std::move(held));
    return placed;
  }
  // The value under the slot; nullptr when none was put.
  template <typename T>
  T* Find(const ContextSlot<T>& slot) {
    for (const auto& [key, v] : slots_) {
      // Only Put of this very slot stores under its address, and always a T.
      if (key == &slot) return static_cast<T*>(v.get());
    }
    return nullptr;
  }
  // The request's context for stores and use cases (cancelled when the
  // client goes away or the server shuts down).
  const shared::Context& Ctx() const { return ctx_; }

  // ---- chain control
  void Next();
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }
  void AbortWithStatus(int status);

  // ---- response
  int StatusCode() const { return status_; }
  void Status(int status) { status_ = status; }
  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  // Adds one more header line (Set-Cookie).
  void AddHeader(std::string name, std::string value);
  const std::vector<HeaderField>& ResponseHeaders() const { return response_headers_; }
  void JSON(int status, const nlohmann::json& body);
  void JSON(int status, const nlohmann::ordered_json& body);
  // A body already written as JSON text, with JSON's content type.
  void JSONText(int status, std::string body);
  // Body and content type as given.
  void Data(int status, std::string_view content_type, std::string body);
  // text/plain; charset=utf-8
  void String(int status, std::string body);
  void Redirect(int status, std::string location);
  bool Written() const { return written_; }
  const std::string& ResponseBody() const { return response_body_; }
  // For the connection, once the chain has ended: the body, moved out.
  std::string TakeResponseBody() { return std::move(response_body_); }

  // Starts a response that stays open: the status and headers set so far are
  // sent at once, and later data goes through the returned writer.
  // queue_limit: writes the connection may hold before Write reports the
  // stream full; 0 takes the server's setting.
  std::shared_ptr<StreamWriter> Stream(int status, std::size_t queue_limit = 0);
  std::size_t StreamQueueLimit() const { return stream_queue_limit_; }
  bool Streaming() const { return stream_ != nullptr; }

  // Asks the connection to hand itself over after the chain ends.
  void Upgrade(UpgradeFunc upgrade) { upgrade_ = std::move(upgrade); }
  const UpgradeFunc& UpgradeHandler() const { return upgrade_; }

  // ---- errors the HTTP layer or a step recorded on the request
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // ---- set by the engine
  void Reset(HandlersChain chain, std::string full_path, std::vector<std::pair<std::string, std::string>> params);
  // The same without copying: the chain and the pattern are the engine's and
  // must outlive the request (the engine's routes are fixed before serving).
  void ResetShared(const HandlersChain& chain, const std::string& full_path,
                   std::vector<std::pair<std::string, std::string>> params);
  // Used by the connection to attach the stream implementation.
  using StreamFactory = std::function<std::shared_ptr<StreamWriter>(Context&)>;
  void SetStreamFactory(StreamFactory factory) { stream_factory_ = std::move(factory); }

 private:
  static constexpr std::size_t kAbortIndex = static_cast<std::size_t>(1) << 30;

  Request request_;
  shared::Context ctx_;
  std::string client_ip_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  HandlersChain chain_;
  const HandlersChain* chain_ref_ = &chain_;
  const std::string* full_path_ref_ = &full_path_;
  std::size_t index_ = 0;
  bool started_ = false;

  std::vector<std::pair<std::string, std::any>> values_;
  using SlotValue = std::unique_ptr<void, void (*)(void*)>;
  std::vector<std::pair<const void*, SlotValue>> slots_;

  int status_ = 200;
  std::vector<HeaderField> response_headers_;
  std::string response_body_;
  bool written_ = false;

  std::shared_ptr<StreamWriter> stream_;
  std::size_t stream_queue_limit_ = 0;
  StreamFactory stream_factory_;
  UpgradeFunc upgrade_;
  std::vector<std::string> errors_;

  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_cache_;
};

}  // namespace tavok::interfaces::http
