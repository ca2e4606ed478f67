/*
 * Reads one text per output format from a directory and builds Clash and Surge bodies from those
 * texts. Load fills the map once, Get hands out views into it, and TemplateRenderer copies such a
 * view before it puts anything in place of the markers. A missing template shows up as an Error
 * thrown by the renderer, which the two formatters at the end turn into the built-in output. Load
 * therefore has to run before the first request, and the loader has to outlive the views it gave
 * out.
 */
#include "internal/application/node/usecases/subscription_templates.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/escape.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::application::node::usecases {

namespace {

namespace fs = std::filesystem;
using ::tavok::shared::errors::Error;

// These names serve both as part of the file name and as map keys. They have to stay lower-case,
// because Get lowers the name it is asked for before the lookup.
constexpr std::string_view kFormats[] = {"clash", "surge", "v2ray", "sip008", "base64"};
// The order is the precedence: with both custom.clash.yaml and custom.clash.yml readable, the
// .yaml file is taken and the other is not opened.
constexpr std::string_view kExtensions[] = {".yaml", ".yml", ".conf"};

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The proxy text of a Clash template: the bare sequence, every non-blank
// line indented by two spaces, so that it sits under a "proxies:" key.
std::string IndentProxies(std::string_view yaml) {
  std::string out;
  // Trimming the whole text first drops its last line feed, so no empty line is added after the
  // last proxy. "- a\n  b\n" becomes "  - a\n    b", and an empty text stays empty.
  std::string_view rest = Trim(yaml);
  bool first = true;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!first) out.push_back('\n');
    first = false;
    if (!Trim(line).empty()) out += "  ";
    out += line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The names as YAML flow items: quoted (a "'" doubled), or double-quoted
// with escapes where a name holds what single quotes cannot carry.
std::string QuotedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += ::tavok::shared::utils::YAMLScalar(name, false);
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the marker itself is
// not expanded again and the loop ends. The marker must not be empty, since an empty text is found
// at every position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

SubscriptionTemplateLoader::SubscriptionTemplateLoader(std::string path, shared::logger::LoggerPtr log)
    : path_(std::move(path)), log_(std::move(log)) {}

void SubscriptionTemplateLoader::Load() {
  std::error_code ec;
  // Only a definite "does not exist" ends the load here. When the check itself fails, ec is set
  // and the files are still tried one by one.
  if (!fs::exists(path_, ec) && !ec) {
    log_->Warn("templates directory not found, using default formatters", "path", path_);
    return;
  }
  for (const std::string_view format : kFormats) {
    bool found = false;
    for (const std::string_view ext : kExtensions) {
      const fs::path file = fs::path(path_) / ("custom." + std::string(format) + std::string(ext));
      const fs::path abs_file = fs::absolute(file, ec);
      if (ec) {
        log_->Warn("failed to get absolute path", "file", file.string(), "error", ec.message());
        continue;
      }
      const fs::path abs_base = fs::absolute(path_, ec);
      if (ec) {
        log_->Warn("failed to get absolute base path", "path", path_, "error", ec.message());
        continue;
      }
      // The names are fixed, but the file may be a link that leads out of
      // the directory: only what resolves inside it is read.
      const fs::path resolved = fs::weakly_canonical(abs_file, ec);
      // Both sides are resolved, so a directory that is itself reached through a link still
      // matches its files. With base /t, a link to /etc/x gives "../etc/x" and is refused, while
      // /t/custom.surge.conf gives "custom.surge.conf" and passes.
      const fs::path base = fs::weakly_canonical(abs_base, ec);
      const std::string rel = ec ? std::string("..") : resolved.lexically_relative(base).string();
      if (rel.empty() || rel.starts_with("..") || rel.starts_with("/")) {
        log_->Warn("path traversal attempt detected", "file", file.string());
        continue;
      }
      // weakly_canonical accepts a path that does not exist, so an absent file gets this far and
      // is passed over without a warning; the next extension is tried.
      if (!fs::exists(resolved, ec)) continue;
      if (!fs::is_regular_file(resolved, ec)) {
        log_->Warn("failed to read template file", "file", file.string(), "error", std::string("not a regular file"));
        continue;
      }
      std::ifstream in(resolved, std::ios::binary);
      std::ostringstream content;
      // An empty file sets the fail bit on content, not the bad bit on in, so it loads as an empty
      // template.
      if (in.is_open()) content << in.rdbuf();
      if (!in.is_open() || in.bad()) {
        log_->Warn("failed to read template file", "file", file.string(), "error",
                   std::string(in.is_open() ? "read failed" : "cannot open"));
        continue;
      }
      std::string text = content.str();
      log_->Info("loaded subscription template", "format", std::string(format), "file", file.filename().string(),
                 "size", text.size());
      // The text is moved away here, so its size has to be logged before this line.
      templates_[std::string(format)] = std::move(text);
      found = true;
      break;
    }
    if (!found) log_->Debug("no custom template found for format, will use default", "format", std::string(format));
  }
  if (!templates_.empty()) {
    log_->Info("subscription templates loaded", "count", templates_.size());
  } else {
    log_->Warn("no custom templates loaded, using default formatters");
  }
}

// The view points into the stored string: it holds as long as the loader lives and Load does not
// replace the entry.
std::optional<std::string_view> SubscriptionTemplateLoader::Get(std::string_view format) const {
  const auto it = templates_.find(::tavok::shared::utils::ToLowerASCII(Trim(format)));
  if (it == templates_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string TemplateRenderer::RenderClash(const std::vector<dto::Node>& nodes, std::string_view credential) const {
  const auto tmpl = loader_->Get("clash");
  if (!tmpl) throw Error("no clash template found");
  const ClashProxies proxies = RenderClashProxies(keys_, nodes, credential);
  std::string out(*tmpl);
  constexpr std::string_view kProxies = "# {{PROXIES}}";
  // Only the first marker is filled. A template without it keeps its own text here, and the names
  // below are still put in.
  if (const std::size_t pos = out.find(kProxies); pos != std::string::npos) {
    out.replace(pos, kProxies.size(), IndentProxies(proxies.SequenceYAML));
  }
  ReplaceAll(out, "{{PROXY_NAMES}}", QuotedNames(proxies.Names));
  return out;
}

std::string TemplateRenderer::RenderSurge(const std::vector<dto::Node>&, std::string_view) const {
  const auto tmpl = loader_->Get("surge");
  if (!tmpl) throw Error("no surge template found");
  return std::string(*tmpl);
}

std::string TemplateClashFormatter::FormatWithPassword(const std::vector<dto::Node>& nodes,
                                                       std::string_view credential) const {
  // Nothing of a failed rendering is kept: the built-in formatter starts again from the same
  // records and credential. Exceptions of types unrelated to Error, such as std::bad_alloc, pass
  // on to the caller.
  try {
    return renderer_->RenderClash(nodes, credential);
  } catch (const Error&) {
    return default_formatter_.FormatWithPassword(nodes, credential);
  }
}

std::string TemplateSurgeFormatter::FormatWithPassword(const std::vector<dto::Node>& nodes,
                                                       std::string_view credential) const {
  try {
    return renderer_->RenderSurge(nodes, credential);
  } catch (const Error&) {
    return default_formatter_.FormatWithPassword(nodes, credential);
  }
}

}  // namespace tavok::application::node::usecases
