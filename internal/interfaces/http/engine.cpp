#include "internal/interfaces/http/engine.hpp"

#include "internal/interfaces/http/middleware/client_ip.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http {

namespace {

std::mutex g_mode_mu;
std::string g_mode = "debug";

// Path unescaping: "%XY" is a byte, "+" stays itself. False for a broken
// escape, which the request line may not carry.
bool PathUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = shared::utils::HexValue(in[i + 1]);
    int lo = shared::utils::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Parameters found while walking the tree; the walk backtracks, so they live
// on the stack until a route is found.
struct ParamBuffer {
  static constexpr std::size_t kMax = 16;
  std::array<std::pair<const std::string*, std::string_view>, kMax> items;
  std::size_t size = 0;

  bool Push(const std::string* name, std::string_view value) {
    if (size == kMax) return false;
    items[size++] = {name, value};
    return true;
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

const std::string kNoFullPath;

}  // namespace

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

  // pos is the start of a segment, just after a '/'.
  const Route* Find(const Node& n, std::string_view path, std::size_t pos, ParamBuffer& params) const {
    std::size_t end = path.find('/', pos);
    bool last = end == std::string_view::npos;
    std::string_view seg = last ? path.substr(pos) : path.substr(pos, end - pos);

    for (const auto& [text, child] : n.statics) {
      if (text.size() != seg.size() || text != seg) continue;
      if (last) {
        if (child->route != nullptr) return child->route;
      } else if (const Route* r = Find(*child, path, end + 1, params)) {
        return r;
      }
      break;
    }
    if (n.param && !seg.empty()) {
      if (params.Push(&n.param_name, seg)) {
        if (last) {
          if (n.param->route != nullptr) return n.param->route;
        } else if (const Route* r = Find(*n.param, path, end + 1, params)) {
          return r;
        }
        params.Pop();
      }
    }
    if (n.catch_all && n.catch_all->route != nullptr) {
      if (params.Push(&n.catch_all_name, path.substr(pos - 1))) return n.catch_all->route;
    }
    return nullptr;
  }

  const Route* Find(std::string_view path, ParamBuffer& params) const {
    if (path.empty() || path.front() != '/') return nullptr;
    return Find(root, path, 1, params);
  }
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

bool Engine::RunsInline(Context& c) const {
  std::string decoded;
  std::string_view path = c.Path();
  if (path.find('%') != std::string_view::npos) {
    if (!PathUnescape(path, decoded)) return true;  // answered 400 at once
    path = decoded;
  }
  for (const auto& t : trees_) {
    if (t->method != c.Method()) continue;
    ParamBuffer params;
    const Route* route = t->Find(path, params);
    if (route == nullptr || route->non_blocking) return true;
    if (!route->probe) return false;
    // The probe reads the route's parameters; Handle sets them again.
    c.ResetShared(route->chain, route->full_path, params.ToVector());
    return route->probe(c);
  }
  return true;
}

void Engine::Handle(Context& c) const {
  if (!trusted_proxies_->Empty()) {
    c.SetClientIP(middleware::ResolveClientIP(c.Req().peer_ip, c.Req().headers, *trusted_proxies_));
  }

  std::string decoded;
  std::string_view path = c.Path();
  if (path.find('%') != std::string_view::npos) {
    if (!PathUnescape(path, decoded)) {
      c.String(400, "400 Bad Request");
      return;
    }
    path = decoded;
  }

  const Tree* tree = nullptr;
  for (const auto& t : trees_) {
    if (t->method == c.Method()) {
      tree = t.get();
      break;
    }
  }

  if (tree != nullptr) {
    ParamBuffer params;
    if (const Route* route = tree->Find(path, params)) {
      c.ResetShared(route->chain, route->full_path, params.ToVector());
      c.Next();
      return;
    }
    // The same route with or without a trailing slash: send the client there
    // (keeping the query), without running any middleware. A target without
    // a path ("?x") has no such twin.
    if (!path.empty() && path != "/" && c.Method() != "CONNECT") {
      std::string other(path);
      if (other.back() == '/') {
        other.pop_back();
      } else {
        other.push_back('/');
      }
      ParamBuffer ignored;
      if (tree->Find(other, ignored) != nullptr) {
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
  }

  // Unmatched: the engine's own middleware still runs (request log, CORS).
  c.ResetShared(handlers_, kNoFullPath, {});
  c.Status(404);
  c.Next();
  if (c.Written()) return;
  if (c.StatusCode() == 404) c.String(404, "404 page not found");
}

}  // namespace tavok::interfaces::http
