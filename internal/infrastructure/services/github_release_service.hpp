#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"
#include "internal/shared/utils/single_flight.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::services {

class HttpClient;

// Where an agent's releases are published.
struct GitHubRepoConfig {
  std::string Owner;
  std::string Repo;
  std::string AssetPrefix;  // the executables are "<prefix>-<platform>-<arch>..."
};

// The latest release of a repository.
struct ReleaseInfo {
  std::string Version;  // the tag without one leading "v"
  std::string TagName;
  // "<platform>-<arch>" to the executable's download address.
  std::map<std::string, std::string> Assets;
  std::string ChecksumURL;  // of checksums.txt; empty when the release has none
  shared::Instant PublishedAt{};
};

// The latest release of one agent on GitHub (or whatever serves GitHub's
// REST API at the configured base address): its version, the download
// address of each platform's executable and that executable's SHA-256.
//
// The release is cached for an hour; callers that arrive while it is being
// fetched share the one request, and its failure unless the request that
// made it had ended (utils::SingleFlight). An agent that already runs the cached
// version may force a refresh, at most once per 10 s. A failed fetch caches
// no release; `GetVersion`, which only feeds the lists' update flags,
// answers a failure for a minute after it without asking again, so a list
// never waits on an unreachable or rate-limiting GitHub per request.
// Thread-safe; no network call is made under a lock. The node agent's
// lookup is what the node list's update flag compares with.
class GitHubReleaseService final : public application::node::LatestVersionQuerier {
 public:
  // api_base_url: "https://api.github.com", or a stand-in's address.
  GitHubReleaseService(GitHubRepoConfig config, std::shared_ptr<const HttpClient> client, std::string api_base_url,
                       shared::logger::LoggerPtr logger);

  // Throws errors::Error: "create request: ...", "fetch release: ...",
  // "unexpected status code: <n>", "decode response: ...".
  std::shared_ptr<const ReleaseInfo> GetLatestRelease(const shared::Context& ctx);
  // The latest release, fetched anew when the agent's version is not older
  // than the cached one (the cache may be stale), subject to the cooldown.
  std::shared_ptr<const ReleaseInfo> GetLatestReleaseWithVersionCheck(const shared::Context& ctx,
                                                                      const std::string& current_version);
  // The cached release's version; after a failed fetch, that failure for a
  // minute.
  std::string GetVersion(const shared::Context& ctx) override;
  // Throws "no asset found for <platform>-<arch>".
  std::string GetDownloadURL(const shared::Context& ctx, const std::string& platform, const std::string& arch);
  // The executable's SHA-256 from the release's checksums.txt, read whole.
  // Throws "no checksums.txt found in release", "no checksum found for
  // <platform>-<arch>", "no valid checksums found in checksums.txt", or the
  // download's failure.
  std::string GetChecksum(const shared::Context& ctx, const std::string& platform, const std::string& arch);
  void InvalidateCache();

  const GitHubRepoConfig& Config() const { return config_; }

 private:
  using Checksums = std::map<std::string, std::string>;
  struct Cached {
    std::shared_ptr<const ReleaseInfo> info;
    shared::Instant expires_at{};
    std::shared_ptr<const Checksums> checksums;
  };

  std::shared_ptr<const ReleaseInfo> Fetch(const shared::Context& ctx);
  Checksums FetchChecksums(const shared::Context& ctx, const std::string& url) const;
  std::optional<std::string> AssetKey(std::string_view name) const;

  const GitHubRepoConfig config_;
  std::shared_ptr<const HttpClient> client_;
  const std::string api_base_url_;
  shared::logger::LoggerPtr log_;

  mutable std::shared_mutex cache_mu_;
  std::optional<Cached> cache_;
  shared::Instant last_force_refresh_{};
  // The last failure GetVersion saw, answered again until
  // version_failed_until_.
  std::exception_ptr version_failure_;
  shared::Instant version_failed_until_{};

  shared::utils::SingleFlight<std::monostate, std::shared_ptr<const ReleaseInfo>> flight_;
};

}  // namespace tavok::infrastructure::services
