#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {
class TrustedProxies;
}

namespace tavok::interfaces::http {

class Engine;

// Decides, on the connection's io thread and before any middleware, whether
// a request of its route can be answered without waiting on anything (say,
// from memory); it may leave what it found in the context (Set) for the
// handler. True: the whole chain runs on the io thread; false: on a worker.
// It must not block, and must not answer or log.
using InlineProbe = std::function<bool(Context&)>;

// The mode the HTTP layer was put in ("debug", "release" or "test"). It only
// decides whether the layer may print diagnostics of its own; this process
// keeps it silent in every mode, so the mode is informational.
void SetMode(std::string mode);
std::string Mode();

// A path prefix with the middleware every route under it runs first. Groups
// copy their parent's middleware when they are made, so middleware added to
// a parent later does not reach them (nor routes registered before it).
class RouterGroup {
 public:
  RouterGroup(const RouterGroup&) = default;
  RouterGroup& operator=(const RouterGroup&) = default;

  template <typename... H>
  RouterGroup& Use(H&&... middleware) {
    (handlers_.emplace_back(std::forward<H>(middleware)), ...);
    return *this;
  }

  template <typename... H>
  RouterGroup Group(std::string_view relative_path, H&&... middleware) const {
    HandlersChain chain = handlers_;
    (chain.emplace_back(std::forward<H>(middleware)), ...);
    RouterGroup g(engine_, JoinPaths(base_path_, relative_path), std::move(chain));
    g.non_blocking_ = non_blocking_;
    g.inline_probe_ = inline_probe_;
    return g;
  }

  // The same group for routes whose whole chain returns without waiting on
  // anything (no MySQL, Redis or outside call): the server runs them on the
  // connection's io thread instead of handing them to a worker, which saves
  // two thread hand-offs per request. Only for cheap probes.
  RouterGroup NonBlocking() const {
    RouterGroup g = *this;
    g.non_blocking_ = true;
    return g;
  }

  // The same group for routes that can sometimes answer without waiting:
  // the probe tells, request by request (see InlineProbe). The chain, its
  // middleware included, is the same on either thread.
  RouterGroup InlineWhen(InlineProbe probe) const {
    RouterGroup g = *this;
    g.inline_probe_ = std::move(probe);
    return g;
  }

  // Registers a route: the group's middleware, then the given handlers.
  // Throws std::logic_error for a path that conflicts with a registered one.
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers);

  template <typename... H>
  void GET(std::string_view path, H&&... h) {
    Handle("GET", path, MakeChain(std::forward<H>(h)...));
  }
  template <typename... H>
  void POST(std::string_view path, H&&... h) {
    Handle("POST", path, MakeChain(std::forward<H>(h)...));
  }
  template <typename... H>
  void PUT(std::string_view path, H&&... h) {
    Handle("PUT", path, MakeChain(std::forward<H>(h)...));
  }
  template <typename... H>
  void PATCH(std::string_view path, H&&... h) {
    Handle("PATCH", path, MakeChain(std::forward<H>(h)...));
  }
  template <typename... H>
  void DELETE(std::string_view path, H&&... h) {
    Handle("DELETE", path, MakeChain(std::forward<H>(h)...));
  }
  template <typename... H>
  void OPTIONS(std::string_view path, H&&... h) {
    Handle("OPTIONS", path, MakeChain(std::forward<H>(h)...));
  }
  template <typename... H>
  void HEAD(std::string_view path, H&&... h) {
    Handle("HEAD", path, MakeChain(std::forward<H>(h)...));
  }

  const HandlersChain& Handlers() const { return handlers_; }

  static std::string JoinPaths(std::string_view base, std::string_view relative);

 protected:
  RouterGroup(Engine* engine, std::string base_path, HandlersChain handlers)
      : engine_(engine), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}

  template <typename... H>
  static HandlersChain MakeChain(H&&... h) {
    HandlersChain chain;
    chain.reserve(sizeof...(H));
    (chain.emplace_back(std::forward<H>(h)), ...);
    return chain;
  }

  Engine* engine_;
  std::string base_path_;
  HandlersChain handlers_;
  bool non_blocking_ = false;
  InlineProbe inline_probe_;
};

// The route table and the entry point of every request.
//
// Only a path is routed: origin-form, or the path of an absolute-form
// target; "*" is served by the engine's own middleware for OPTIONS (CORS
// answers it), and any other target answers 400. The path is split into
// segments at "/" as sent, and each segment is percent-decoded on its own,
// so an escaped slash is data of its segment and never separates two; a
// broken escape answers 400. Matching goes one segment at a time; a
// static segment is tried before a ":name" parameter in the same position
// (falling back to the parameter when the static branch leads nowhere), a
// parameter takes its decoded segment, and a "*name" catch-all, allowed
// only as the last segment, takes the rest of the path with its leading
// slash, each segment decoded (a segment with an escaped slash in it is
// not taken). A path that only differs from a route of
// the same method by a trailing slash is redirected to it; anything else
// unmatched answers 404 after the engine's own middleware ran.
//
// Routes are registered before serving starts and never change afterwards,
// so requests read the table without locks.
//
// The engine's own middleware (Use on the engine) must not block: besides
// every route, it alone serves unmatched requests and redirects, and those
// run on io threads (see RunsInline).
class Engine : public RouterGroup {
 public:
  // trusted_proxies: the proxies whose forwarding headers are believed when
  // resolving the client address (addresses or CIDR networks); empty means
  // the peer is always the client. Throws std::invalid_argument for an
  // entry that is neither.
  explicit Engine(const std::vector<std::string>& trusted_proxies = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  using RouterGroup::Handle;

  // Serves one request: resolves the client address, finds the route and
  // runs its chain (or the engine's middleware and the 404 answer).
  void Handle(Context& c) const;

  // Whether the request can be served on an io thread: its route was
  // registered through NonBlocking(), or its route's probe says so (see
  // InlineWhen), or no route matches (the engine's own middleware and a 404
  // or a redirect).
  bool RunsInline(Context& c) const;

  struct RouteInfo {
    std::string method;
    std::string path;
  };
  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Tree;
  struct Route;
  struct Match;

  // Reads the request's target and finds its route; both the io thread's
  // decision and the serving read it this way.
  void Lookup(const Context& c, Match& m) const;

  void AddRoute(std::string_view method, const std::string& path, HandlersChain chain, bool non_blocking,
                InlineProbe probe);

  std::vector<std::unique_ptr<Tree>> trees_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<middleware::TrustedProxies> trusted_proxies_;
};

}  // namespace tavok::interfaces::http
