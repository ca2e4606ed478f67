// The release lookup against a stand-in for GitHub's API on loopback.
#include "internal/infrastructure/services/github_release_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/services/http_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::infrastructure::services {
namespace {

using namespace std::chrono_literals;
using testing::ErrorText;

// Checks how the release service reads, caches and refreshes the latest release, mostly by
// counting the requests that reach a fake GitHub. SetUp publishes v1.4.2 on the fake and points
// the service at its base URL; the tests then change the fake's release, status, delay or checksum
// text and look at the answers. A cached release hides such a change until the clock moves on,
// InvalidateCache is called or a version check forces a refresh, so the order of these calls
// matters.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'B');

class ReleaseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two of the seven names become assets. The archive, the checksum files, the name with no
    // architecture part and the one with another prefix must all be left out of the map.
    github_.Release("v1.4.2",
                    {"videdu-linux-amd64", "videdu-linux-amd64.tar.gz", "checksums.txt", "videdu-linux-amd64.sha256",
                     "videdu-linux-arm-7", "videdu-windows", "other-linux-amd64"});
    HttpClientOptions o;
    o.Timeout = 10s;
    service_ = std::make_unique<GitHubReleaseService>(GitHubRepoConfig{"tavok-inc", "videdu", "videdu"},
                                                      std::make_shared<HttpClient>(o), github_.BaseURL(),
                                                      testing::QuietLogger());
  }

  // Not handed to the service in SetUp, yet the cache ages by it: Advance is what makes an entry
  // expire in these tests.
  testing::ManualClock clock_{shared::Instant{} + std::chrono::hours(24 * 20000)};
  testing::FakeGitHub github_;
  std::unique_ptr<GitHubReleaseService> service_;
  shared::Context ctx_ = shared::Context::Background();
};

TEST_F(ReleaseServiceTest, ReadsTheLatestReleaseAndItsAssets) {
  auto info = service_->GetLatestRelease(ctx_);
  EXPECT_EQ(info->Version, "1.4.2");
  EXPECT_EQ(info->TagName, "v1.4.2");
  // The key holds just system and architecture: videdu-linux-arm-7 is filed under linux-arm, while
  // its URL keeps the full name.
  EXPECT_EQ(info->Assets, (std::map<std::string, std::string>{{"linux-amd64", "https://dl.example/videdu-linux-amd64"},
                                                              {"linux-arm", "https://dl.example/videdu-linux-arm-7"}}));
  EXPECT_EQ(info->ChecksumURL, github_.BaseURL() + "/dl/checksums.txt");
  EXPECT_EQ(github_.LastHeaders(),
            std::make_pair(std::string("application/vnd.github.v3+json"), std::string("tavok-backend")));
  EXPECT_EQ(service_->GetDownloadURL(ctx_, "linux", "amd64"), "https://dl.example/videdu-linux-amd64");
  EXPECT_EQ(ErrorText([&] { service_->GetDownloadURL(ctx_, "darwin", "arm64"); }), "no asset found for darwin-arm64");

  github_.Release("2.0.0", {});
  // Without this the cached 1.4.2 would still answer.
  service_->InvalidateCache();
  EXPECT_EQ(service_->GetVersion(ctx_), "2.0.0");  // no leading "v": kept whole
}

TEST_F(ReleaseServiceTest, TheReleaseIsCachedForAnHour) {
  service_->GetLatestRelease(ctx_);
  clock_.Advance(59min);
  service_->GetLatestRelease(ctx_);
  EXPECT_EQ(github_.release_requests.load(), 1);
  // Brings the age to exactly 60 minutes, which already counts as expired.
  clock_.Advance(1min);
  service_->GetLatestRelease(ctx_);
  EXPECT_EQ(github_.release_requests.load(), 2);
}

TEST_F(ReleaseServiceTest, ConcurrentCallersShareOneRequest) {
  // Holds the first request open long enough for the other callers to arrive while it is under
  // way, so they have to wait for its result instead of finding a filled cache.
  github_.Delay(300ms);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return service_->GetVersion(ctx_); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "1.4.2");
  EXPECT_EQ(github_.release_requests.load(), 1);
}

TEST_F(ReleaseServiceTest, FailuresAreNotCached) {
  github_.Status(403);
  EXPECT_EQ(ErrorText([&] { service_->GetLatestRelease(ctx_); }), "unexpected status code: 403");
  // The clock has not moved, so a remembered failure would leave the count at 1.
  EXPECT_EQ(ErrorText([&] { service_->GetLatestRelease(ctx_); }), "unexpected status code: 403");
  EXPECT_EQ(github_.release_requests.load(), 2);
  github_.Status(200);
  EXPECT_EQ(service_->GetVersion(ctx_), "1.4.2");

  GitHubReleaseService nowhere(GitHubRepoConfig{"tavok-inc", "videdu", "videdu"}, std::make_shared<HttpClient>(),
                               "http://127.0.0.1:1", testing::QuietLogger());
  // Just the prefix is compared, because the rest is the transport's own text.
  EXPECT_EQ(ErrorText([&] { nowhere.GetLatestRelease(ctx_); }).rfind("fetch release: ", 0), 0u);
}

// The lists' update flag asks GitHub at most once a minute while it fails;
// the agents' own lookups still ask each time, and what they fetch serves
// the flag at once.
TEST_F(ReleaseServiceTest, TheVersionHoldsAFailureForAMinute) {
  github_.Status(403);
  EXPECT_EQ(ErrorText([&] { service_->GetVersion(ctx_); }), "unexpected status code: 403");
  github_.Status(200);
  clock_.Advance(59s);
  // GitHub answers again by now, but the failure is 59 s old and is repeated without a request.
  EXPECT_EQ(ErrorText([&] { service_->GetVersion(ctx_); }), "unexpected status code: 403");
  EXPECT_EQ(github_.release_requests.load(), 1);
  clock_.Advance(1s);
  EXPECT_EQ(service_->GetVersion(ctx_), "1.4.2");
  EXPECT_EQ(github_.release_requests.load(), 2);

  service_->InvalidateCache();
  github_.Status(502);
  EXPECT_EQ(ErrorText([&] { service_->GetVersion(ctx_); }), "unexpected status code: 502");
  EXPECT_EQ(ErrorText([&] { service_->GetLatestRelease(ctx_); }), "unexpected status code: 502");
  // Two requests from before, one from the failing GetVersion and one from GetLatestRelease, which
  // asks even though a failure is being held.
  EXPECT_EQ(github_.release_requests.load(), 4);
  github_.Status(200);
  EXPECT_EQ(service_->GetLatestRelease(ctx_)->Version, "1.4.2");
  // The held 502 is less than a minute old, yet the release just fetched takes precedence and no
  // sixth request goes out.
  EXPECT_EQ(service_->GetVersion(ctx_), "1.4.2");
  EXPECT_EQ(github_.release_requests.load(), 5);
}

// An agent that already runs the cached version may mean the cache is
// stale: it is refreshed, but at most once in 10 s.
TEST_F(ReleaseServiceTest, AnUpToDateAgentForcesARefreshAtMostEveryTenSeconds) {
  service_->GetLatestRelease(ctx_);
  ASSERT_EQ(github_.release_requests.load(), 1);
  // Refreshes although the cache was filled at this same instant: the ordinary first fetch does
  // not start the 10 s limit, a forced refresh does.
  service_->GetLatestReleaseWithVersionCheck(ctx_, "1.4.2");
  EXPECT_EQ(github_.release_requests.load(), 2);
  service_->GetLatestReleaseWithVersionCheck(ctx_, "1.4.2");
  EXPECT_EQ(github_.release_requests.load(), 2);
  service_->GetLatestReleaseWithVersionCheck(ctx_, "1.3.0");  // older: the cache answers
  service_->GetLatestReleaseWithVersionCheck(ctx_, "");
  EXPECT_EQ(github_.release_requests.load(), 2);
  // Exactly 10 s is enough to allow the next forced refresh.
  clock_.Advance(10s);
  github_.Release("v1.5.0", {});
  // The leading "v" is ignored in the comparison. Were "v1.4.2" taken as different from the cached
  // 1.4.2, the cache would answer and 1.5.0 would not be seen.
  EXPECT_EQ(service_->GetLatestReleaseWithVersionCheck(ctx_, "v1.4.2")->Version, "1.5.0");
  EXPECT_EQ(github_.release_requests.load(), 3);
}

TEST_F(ReleaseServiceTest, ChecksumsComeFromTheWholeFile) {
  // Valid lines past the first 8 KiB count too.
  std::string text = std::string(9000, '\n');
  text += kHashA + "  videdu-linux-amd64\n";
  text += std::string(63, 'c') + "  videdu-linux-arm64\n";  // 63 characters: skipped
  text += kHashB + "  other-linux-arm64\n";                 // another prefix: skipped
  // The star is the binary-mode mark of sha256sum, standing where text mode has a second space.
  text += kHashB + " *videdu-linux-arm-7.tar.gz\n";
  github_.Checksums(text);
  EXPECT_EQ(service_->GetChecksum(ctx_, "linux", "amd64"), kHashA);
  // Both arm64 lines were skipped, one for its length and one for its prefix, so the platform is
  // missing although the file as a whole was usable.
  EXPECT_EQ(ErrorText([&] { service_->GetChecksum(ctx_, "linux", "arm64"); }), "no checksum found for linux-arm64");
  EXPECT_EQ(github_.checksum_requests.load(), 1);  // read once per release

  // With no valid line at all the error speaks of the file, not of the platform asked for.
  // InvalidateCache has to drop the parsed checksums along with the release, or the old hash would
  // be returned.
  github_.Checksums(std::string(63, 'c') + "  videdu-linux-amd64\n");
  service_->InvalidateCache();
  EXPECT_EQ(ErrorText([&] { service_->GetChecksum(ctx_, "linux", "amd64"); }),
            "no valid checksums found in checksums.txt");

  github_.Release("v1.4.3", {"videdu-linux-amd64"});
  service_->InvalidateCache();
  EXPECT_EQ(ErrorText([&] { service_->GetChecksum(ctx_, "linux", "amd64"); }), "no checksums.txt found in release");
}

}  // namespace
}  // namespace tavok::infrastructure::services
