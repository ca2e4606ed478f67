#include "internal/interfaces/http/engine.hpp"

#include "internal/interfaces/http/middleware/client_ip.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http {

namespace {

std::mutex g_mode_mu;
std::string g_mode = "debug";

const std::string kNoFullPath;

}  // namespace

// Held by Engine::Match, so of a named namespace (a type with linkage holds
// no type of an anonymous one).
namespace routing_detail {

// The request path as the router reads it: split at every "/" as sent, and
// only then each segment percent-decoded on its own. An escaped slash
// ("%2F") is a byte of its segment, never a separator: a proxy in front
// that guards a path prefix sees the same segments as the routes do.
class PathSegments {
 public:
  // `path` begins with "/". False for a broken escape.
  bool Read(std::string_view path) {
    segments_.clear();
    decoded_.clear();
    // Decoded text never outgrows the path, so views into it stay valid.
    if (path.find('%') != std::string_view::npos) decoded_.reserve(path.size());
    std::size_t pos = 1;
    for (;;) {
      const std::size_t end = path.find('/', pos);
      const std::string_view raw = end == std::string_view::npos ? path.substr(pos) : path.substr(pos, end - pos);
      if (raw.find('%') == std::string_view::npos) {
        segments_.push_back(raw);
      } else {
        const std::size_t from = decoded_.size();
        if (!shared::utils::AppendPathUnescaped(raw, decoded_)) return false;
        segments_.push_back(std::string_view(decoded_).substr(from));
      }
      if (end == std::string_view::npos) return true;
      pos = end + 1;
    }
  }

  std::size_t Size() const { return segments_.size(); }
  std::string_view operator[](std::size_t i) const { return segments_[i]; }

  // The same path with a trailing slash added, or taken away when it has
  // one; false for the root, which has no such twin.
  bool ToggleTrailingSlash() {
    if (segments_.size() == 1 && segments_[0].empty()) return false;
    if (segments_.back().empty()) {
      segments_.pop_back();
    } else {
      segments_.push_back(std::string_view());
    }
    return true;
  }

 private:
  boost::container::small_vector<std::string_view, 16> segments_;
  std::string decoded_;
};

// Parameters found while walking the tree; the walk backtracks, so they live
// on the stack until a route is found.
struct ParamBuffer {
  static constexpr std::size_t kMax = 16;
  std::array<std::pair<const std::string*, std::string_view>, kMax> items;
  std::size_t size = 0;
  std::string rest;

  bool Push(const std::string* name, std::string_view value) {
    if (size == kMax) return false;
    items[size++] = {name, value};
    return true;
  }
  // A catch-all takes the segments from `first` on, each decoded, joined by
  // "/" and with a leading one. A segment holding an escaped slash is not
  // taken: joined, it would read as two.
  bool PushRest(const std::string* name, const PathSegments& segments, std::size_t first) {
    rest.clear();
    for (std::size_t i = first; i < segments.Size(); ++i) {
      if (segments[i].find('/') != std::string_view::npos) return false;
      rest.push_back('/');
      rest.append(segments[i]);
    }
    return Push(name, rest);
  }
  void Pop() { --size; }
  std::vector<std::pair<std::string, std::string>> ToVector() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (size == 0) return out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) out.emplace_back(*items[i].first, std::string(items[i].second));
    return out;
  }
};

}  // namespace routing_detail

using routing_detail::ParamBuffer;
using routing_detail::PathSegments;

void SetMode(std::string mode) {
  std::lock_guard lock(g_mode_mu);
  g_mode = std::move(mode);
}

std::string Mode() {
  std::lock_guard lock(g_mode_mu);
  return g_mode;
}

// ------------------------------------------------------------------ groups

std::string RouterGroup::JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined;
  joined.reserve(base.size() + relative.size() + 1);
  joined.append(base);
  joined.push_back('/');
  joined.append(relative);
  // Collapse repeated slashes; keep a trailing slash only when the relative
  // part asked for one.
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/' && relative.back() != '/') out.pop_back();
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers) {
  HandlersChain chain;
  chain.reserve(handlers_.size() + handlers.size());
  chain.insert(chain.end(), handlers_.begin(), handlers_.end());
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_path_, relative_path), std::move(chain), non_blocking_, inline_probe_);
}

// ------------------------------------------------------------------ tree

struct Engine::Route {
  std::string method;
  std::string full_path;
  HandlersChain chain;
  bool non_blocking = false;
  InlineProbe probe;
};

struct Engine::Tree {
  struct Node {
    // Static children are few per node (the widest, the root, has a few
    // dozen); a linear scan that compares lengths first beats hashing here.
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
    std::string param_name;
    std::unique_ptr<Node> param;
    std::string catch_all_name;
    std::unique_ptr<Node> catch_all;
    const Route* route = nullptr;
  };

  std::string method;
  Node root;

  const Route* Find(const Node& n, const PathSegments& path, std::size_t i, ParamBuffer& params) const {
    const std::string_view seg = path[i];
    const bool last = i + 1 == path.Size();

    for (const auto& [text, child] : n.statics) {
      if (text.size() != seg.size() || text != seg) continue;
      if (last) {
        if (child->route != nullptr) return child->route;
      } else if (const Route* r = Find(*child, path, i + 1, params)) {
        return r;
      }
      break;
    }
    if (n.param && !seg.empty()) {
      if (params.Push(&n.param_name, seg)) {
        if (last) {
          if (n.param->route != nullptr) return n.param->route;
        } else if (const Route* r = Find(*n.param, path, i + 1, params)) {
          return r;
        }
        params.Pop();
      }
    }
    if (n.catch_all && n.catch_all->route != nullptr) {
      if (params.PushRest(&n.catch_all_name, path, i)) return n.catch_all->route;
    }
    return nullptr;
  }

  const Route* Find(const PathSegments& path, ParamBuffer& params) const { return Find(root, path, 0, params); }
};

// What the router made of a request's target.
struct Engine::Match {
  enum class Kind {
    BadTarget,  // answered 400 at once
    Route,      // `route`, with its parameters in `params`
    NoRoute,    // the engine's own middleware, then 404 or a redirect
  };
  Kind kind = Kind::NoRoute;
  const Tree* tree = nullptr;  // the method's routes, if it has any
  const Route* route = nullptr;
  PathSegments path;
  ParamBuffer params;
};

Engine::Engine(const std::vector<std::string>& trusted_proxies)
    : RouterGroup(this, "/", {}), trusted_proxies_(std::make_unique<middleware::TrustedProxies>(trusted_proxies)) {}
Engine::~Engine() = default;

void Engine::AddRoute(std::string_view method, const std::string& path, HandlersChain chain, bool non_blocking,
                      InlineProbe probe) {
  if (method.empty()) throw std::logic_error("HTTP method can not be empty");
  if (path.empty() || path.front() != '/') throw std::logic_error("path must begin with '/' in path '" + path + "'");
  if (chain.empty()) throw std::logic_error("there must be at least one handler for " + path);

  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }

  auto conflict = [&](const std::string& what) { return std::logic_error(what + " in path '" + path + "'"); };

  Tree::Node* node = &tree->root;
  std::size_t pos = 1;
  for (;;) {
    std::size_t end = path.find('/', pos);
    bool last = end == std::string::npos;
    std::string seg = last ? path.substr(pos) : path.substr(pos, end - pos);
    if (!seg.empty() && seg.front() == ':') {
      std::string name = seg.substr(1);
      if (name.empty()) throw conflict("wildcards must be named with a non-empty name");
      if (node->param && node->param_name != name) {
        throw conflict("':" + name + "' conflicts with existing wildcard ':" + node->param_name + "'");
      }
      if (node->catch_all) throw conflict("':" + name + "' conflicts with existing catch-all");
      if (!node->param) {
        node->param = std::make_unique<Tree::Node>();
        node->param_name = name;
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string name = seg.substr(1);
      if (name.empty()) throw conflict("wildcards must be named with a non-empty name");
      if (!last) throw conflict("catch-all routes are only allowed at the end of the path");
      if (node->param) throw conflict("catch-all conflicts with existing wildcard ':" + node->param_name + "'");
      if (node->catch_all) throw conflict("catch-all conflicts with existing catch-all");
      node->catch_all = std::make_unique<Tree::Node>();
      node->catch_all_name = name;
      node = node->catch_all.get();
    } else {
      Tree::Node* next = nullptr;
      for (auto& [text, child] : node->statics) {
        if (text == seg) next = child.get();
      }
      if (next == nullptr) {
        node->statics.emplace_back(seg, std::make_unique<Tree::Node>());
        next = node->statics.back().second.get();
      }
      node = next;
    }
    if (last) break;
    pos = end + 1;
  }
  if (node->route != nullptr) {
    throw conflict("handlers are already registered for " + std::string(method));
  }
  routes_.push_back(
      std::make_unique<Route>(Route{std::string(method), path, std::move(chain), non_blocking, std::move(probe)}));
  node->route = routes_.back().get();
}

std::vector<Engine::RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(RouteInfo{r->method, r->full_path});
  return out;
}

// ------------------------------------------------------------------ serving

// The request target: origin-form ("/path", the form clients send) and
// absolute-form (its path, split off by the server) are routed; "*" only
// with OPTIONS, which the engine's own middleware answers (CORS); anything
// else ("%2Fhealth", "?x", an authority) is refused.
void Engine::Lookup(const Context& c, Match& m) const {
  const std::string& path = c.Path();
  const bool origin_form = !path.empty() && path.front() == '/';
  if (!origin_form && !(path == "*" && c.Method() == "OPTIONS")) {
    m.kind = Match::Kind::BadTarget;
    return;
  }
  for (const auto& t : trees_) {
    if (t->method == c.Method()) {
      m.tree = t.get();
      break;
    }
  }
  m.kind = Match::Kind::NoRoute;
  if (!origin_form) return;
  if (!m.path.Read(path)) {
    m.kind = Match::Kind::BadTarget;
    return;
  }
  if (m.tree == nullptr) return;
  m.route = m.tree->Find(m.path, m.params);
  if (m.route != nullptr) m.kind = Match::Kind::Route;
}

bool Engine::RunsInline(Context& c) const {
  Match m;
  Lookup(c, m);
  if (m.kind != Match::Kind::Route || m.route->non_blocking) return true;
  if (!m.route->probe) return false;
  // The probe reads the route's parameters; Handle sets them again.
  c.ResetShared(m.route->chain, m.route->full_path, m.params.ToVector());
  return m.route->probe(c);
}

void Engine::Handle(Context& c) const {
  if (!trusted_proxies_->Empty()) {
    c.SetClientIP(middleware::ResolveClientIP(c.Req().peer_ip, c.Req().headers, *trusted_proxies_));
  }

  Match m;
  Lookup(c, m);
  if (m.kind == Match::Kind::BadTarget) {
    c.String(400, "400 Bad Request");
    return;
  }
  if (m.kind == Match::Kind::Route) {
    c.ResetShared(m.route->chain, m.route->full_path, m.params.ToVector());
    c.Next();
    return;
  }
  // The same route with or without a trailing slash: send the client there
  // (keeping the query), without running any middleware.
  if (m.tree != nullptr && c.Method() != "CONNECT" && m.path.Size() > 0 && m.path.ToggleTrailingSlash()) {
    ParamBuffer ignored;
    if (m.tree->Find(m.path, ignored) != nullptr) {
      std::string location(c.Path());
      if (location.back() == '/') {
        location.pop_back();
      } else {
        location.push_back('/');
      }
      if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
      c.Redirect(c.Method() == "GET" ? 301 : 307, std::move(location));
      return;
    }
  }

  // Unmatched: the engine's own middleware still runs (request log, CORS).
  c.ResetShared(handlers_, kNoFullPath, {});
  c.Status(404);
  c.Next();
  if (c.Written()) return;
  if (c.StatusCode() == 404) c.String(404, "404 page not found");
}

}  // namespace tavok::interfaces::http
