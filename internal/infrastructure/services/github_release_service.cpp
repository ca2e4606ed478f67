/*
 * Looks up the latest release of one repository over HTTP and answers version, download address
 * and checksum questions from a cached copy. Lookups go through GetLatestRelease, which reads the
 * cache and otherwise lets one caller run Fetch while the others share its result. Checksums are
 * downloaded on first demand and stored in the same cache entry, so they vanish with the release
 * they belong to. The cache, the refresh cooldown and the remembered version failure are guarded
 * by cache_mu_, which is released before a request is sent.
 */
#include "internal/infrastructure/services/github_release_service.hpp"

#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/services/http_client.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::infrastructure::services {

namespace {

using nlohmann::json;
using shared::errors::Error;

constexpr std::chrono::hours kCacheLifetime{1};
constexpr std::chrono::seconds kForceRefreshCooldown{10};
constexpr std::chrono::seconds kVersionFailureHold{60};
constexpr std::string_view kChecksumsName = "checksums.txt";

// The size test comes first because the subtraction is unsigned: a name shorter than the suffix
// would otherwise wrap to a huge offset and make substr throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The result is a view into s, so it must not outlive the text behind it. For " ab " the first
// kept index is 1 and the last is 2, giving length 2 - 1 + 1 = 2.
std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Splits on runs of whitespace; the pieces are views into line. The cast to unsigned char is
// needed because isspace is undefined for negative values.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing whitespace leaves start at the end of the line with nothing after it; this test
    // keeps that empty piece out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// 64 hex digits spell the 32 bytes of a SHA-256. Both letter cases pass.
bool IsSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The path must bring its own leading slash: "base//" with "/repos" gives "base/repos".
std::string JoinURL(const std::string& base, std::string_view path) {
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(path);
  return out;
}

// The message of an HTTP failure, with the step's words in front.
[[noreturn]] void FailRequest(const char* create_step, const char* send_step) {
  // Must be called from inside a catch block: the bare throw raises the exception in flight again
  // to sort it by type, and with none in flight the process would terminate.
  try {
    throw;
  } catch (const InvalidRequestError&) {
    shared::errors::Wrap(create_step);
  } catch (...) {
    shared::errors::Wrap(send_step);
  }
}

}  // namespace

GitHubReleaseService::GitHubReleaseService(GitHubRepoConfig config, std::shared_ptr<const HttpClient> client,
                                           std::string api_base_url, shared::logger::LoggerPtr logger)
    : config_(std::move(config)),
      client_(std::move(client)),
      api_base_url_(std::move(api_base_url)),
      log_(std::move(logger)) {}

// Reduces a file name to the key shared by the asset and checksum maps. With prefix "agent",
// "agent-linux-amd64-v2" becomes "linux-amd64", while "agent-linux" and names with another prefix
// give nothing. Whatever follows a third dash is dropped.
std::optional<std::string> GitHubReleaseService::AssetKey(std::string_view name) const {
  const std::string prefix = config_.AssetPrefix + "-";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;  // one part only
  std::string_view second = rest.substr(dash + 1);
  second = second.substr(0, second.find('-'));
  return std::string(rest.substr(0, dash)) + "-" + std::string(second);
}

std::shared_ptr<const ReleaseInfo> GitHubReleaseService::GetLatestRelease(const shared::Context& ctx) {
  auto cached = [this]() -> std::shared_ptr<const ReleaseInfo> {
    std::shared_lock lock(cache_mu_);
    if (cache_ && shared::biztime::NowUTC() < cache_->expires_at) return cache_->info;
    return nullptr;
  };
  if (auto info = cached()) return info;

  // The one fetch; everyone who comes meanwhile shares it.
  return flight_.Do(ctx, {}, [&] {
    // Looked up again because a caller can miss the cache, then get here just after an earlier
    // fetch has filled it; without this it would send a second request.
    auto info = cached();
    return info ? info : Fetch(ctx);
  });
}

std::shared_ptr<const ReleaseInfo> GitHubReleaseService::Fetch(const shared::Context& ctx) {
  HttpRequest req;
  req.URL = JoinURL(api_base_url_, "/repos/" + config_.Owner + "/" + config_.Repo + "/releases/latest");
  req.Headers = {{"Accept", "application/vnd.github.v3+json"}, {"User-Agent", "tavok-backend"}};
  HttpResponse resp;
  try {
    resp = client_->Do(ctx, req);
  } catch (...) {
    FailRequest("create request", "fetch release");
  }
  if (resp.Status != 200) throw Error("unexpected status code: " + std::to_string(resp.Status));

  auto info = std::make_shared<ReleaseInfo>();
  try {
    const json body = json::parse(resp.Body);
    if (!body.is_object()) throw Error("not a release object");
    info->TagName = body.value("tag_name", "");
    // rfind with position 0 matches only at the very start, so "v1.2.3" becomes "1.2.3" and a "v"
    // further in is left alone.
    info->Version = info->TagName.rfind('v', 0) == 0 ? info->TagName.substr(1) : info->TagName;
    // A missing or null date keeps the default instant; a date that cannot be parsed fails the
    // whole fetch as a decode error.
    if (auto p = body.find("published_at"); p != body.end() && !p->is_null()) {
      info->PublishedAt = shared::utils::ParseRFC3339(p->get<std::string>());
    }
    if (auto assets = body.find("assets"); assets != body.end() && assets->is_array()) {
      for (const auto& asset : *assets) {
        const std::string name = asset.value("name", "");
        const std::string url = asset.value("browser_download_url", "");
        // Must come before the suffix filter below, which would discard this name for its ".txt"
        // ending.
        if (name == kChecksumsName) {
          info->ChecksumURL = url;
          continue;
        }
        // Archives and side files can reduce to the same key as an executable:
        // "agent-linux-amd64-v1.zip" would also give "linux-amd64" and replace its address.
        if (EndsWith(name, ".md5") || EndsWith(name, ".txt") || EndsWith(name, ".sha256") || EndsWith(name, ".zip") ||
            EndsWith(name, ".tar.gz")) {
          continue;
        }
        if (auto key = AssetKey(name)) info->Assets[*key] = url;
      }
    }
  } catch (...) {
    shared::errors::Wrap("decode response");
  }
  {
    std::unique_lock lock(cache_mu_);
    // The entry is replaced as a whole, with no checksums yet, so sums of an earlier release
    // cannot be paired with this one. Callers still holding the earlier release keep it alive
    // through their shared_ptr.
    cache_ = Cached{info, shared::biztime::NowUTC() + kCacheLifetime, nullptr};
  }
  log_->Debug("fetched latest release from GitHub", "version", info->Version, "assets_count", info->Assets.size());
  return info;
}

std::shared_ptr<const ReleaseInfo> GitHubReleaseService::GetLatestReleaseWithVersionCheck(
    const shared::Context& ctx, const std::string& current_version) {
  auto info = GetLatestRelease(ctx);
  // With 1.2.0 cached, an agent on 1.1.0 already has its answer, but one on 1.2.0 or 1.3.0
  // suggests the cache may lag behind. An empty version never forces a refresh.
  if (current_version.empty() || shared::version::HasNewerVersion(current_version, info->Version)) return info;
  bool due = false;
  {
    std::unique_lock lock(cache_mu_);
    const auto now = shared::biztime::NowUTC();
    // Test and update happen under one exclusive lock, so of several callers arriving together
    // only one becomes due. The time is taken before the fetch, so a failed refresh uses up the
    // cooldown too.
    if (now - last_force_refresh_ >= kForceRefreshCooldown) {
      last_force_refresh_ = now;
      due = true;
    }
  }
  if (!due) {
    log_->Debug("force refresh skipped due to cooldown", "current_version", current_version, "cached_version",
                info->Version);
    return info;
  }
  log_->Debug("cache may be stale, refreshing release info", "current_version", current_version, "cached_version",
              info->Version);
  InvalidateCache();
  return GetLatestRelease(ctx);
}

std::string GitHubReleaseService::GetVersion(const shared::Context& ctx) {
  {
    std::shared_lock lock(cache_mu_);
    const auto now = shared::biztime::NowUTC();
    // A live release wins over a remembered failure, so a success through another method ends the
    // failure answers at once.
    if (cache_ && now < cache_->expires_at) return cache_->info->Version;
    if (version_failure_ && now < version_failed_until_) std::rethrow_exception(version_failure_);
  }
  try {
    return GetLatestRelease(ctx)->Version;
  } catch (...) {
    std::unique_lock lock(cache_mu_);
    version_failure_ = std::current_exception();
    version_failed_until_ = shared::biztime::NowUTC() + kVersionFailureHold;
    throw;
  }
}

std::string GitHubReleaseService::GetDownloadURL(const shared::Context& ctx, const std::string& platform,
                                                 const std::string& arch) {
  auto info = GetLatestRelease(ctx);
  // Must be built the same way as AssetKey builds its keys, or the lookup finds nothing.
  const std::string key = platform + "-" + arch;
  auto it = info->Assets.find(key);
  if (it == info->Assets.end()) throw Error("no asset found for " + key);
  return it->second;
}

std::string GitHubReleaseService::GetChecksum(const shared::Context& ctx, const std::string& platform,
                                              const std::string& arch) {
  auto info = GetLatestRelease(ctx);
  if (info->ChecksumURL.empty()) throw Error("no checksums.txt found in release");
  const std::string key = platform + "-" + arch;
  auto lookup = [&key](const Checksums& sums) {
    auto it = sums.find(key);
    if (it == sums.end()) throw Error("no checksum found for " + key);
    return it->second;
  };
  {
    std::shared_lock lock(cache_mu_);
    // Compares pointers, not versions: the sums count only if the cache still holds the very
    // release object obtained above.
    if (cache_ && cache_->info == info && cache_->checksums) return lookup(*cache_->checksums);
  }
  auto sums = std::make_shared<const Checksums>(FetchChecksums(ctx, info->ChecksumURL));
  {
    // Kept only with the release it belongs to; a release fetched since
    // gets its own.
    std::unique_lock lock(cache_mu_);
    if (cache_ && cache_->info == info) cache_->checksums = sums;
  }
  // Answers from the local copy, so the caller gets the sums of its own release even if the cache
  // has moved on meanwhile.
  return lookup(*sums);
}

GitHubReleaseService::Checksums GitHubReleaseService::FetchChecksums(const shared::Context& ctx,
                                                                     const std::string& url) const {
  HttpRequest req;
  req.URL = url;
  HttpResponse resp;
  try {
    resp = client_->Do(ctx, req);
  } catch (...) {
    FailRequest("create checksum request", "fetch checksum");
  }
  if (resp.Status != 200) throw Error("unexpected checksum status code: " + std::to_string(resp.Status));
  // The whole file: a release with many platforms lists more than a few
  // kilobytes, and a line cut off would leave a platform without its sum.
  Checksums sums;
  // The views taken from here on point into resp.Body, which has to stay unchanged until the loop
  // ends.
  std::string_view text = TrimASCIISpace(resp.Body);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = TrimASCIISpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const auto fields = Fields(line);
    // A usable line is a digest followed by a file name; other lines are skipped rather than
    // failing the file, and only a file without a single usable line is an error.
    if (fields.size() < 2 || !IsSHA256Hex(fields[0])) continue;
    if (auto key = AssetKey(fields[1])) sums[*key] = std::string(fields[0]);
  }
  if (sums.empty()) throw Error("no valid checksums found in checksums.txt");
  return sums;
}

// Drops the release together with its checksums; the cooldown and the remembered version failure
// stay as they are.
void GitHubReleaseService::InvalidateCache() {
  std::unique_lock lock(cache_mu_);
  cache_.reset();
}

}  // namespace tavok::infrastructure::services
