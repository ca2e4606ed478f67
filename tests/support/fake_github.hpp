#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavok::interfaces::http {
class Engine;
class Context;
}  // namespace tavok::interfaces::http

namespace tavok::testing {

class TestServer;

// A stand-in for GitHub's release API on loopback: the latest release of
// one repository ("owner/repo"), or of several answered alike, and its
// checksums.txt. Counts the requests it answers.
class FakeGitHub {
 public:
  explicit FakeGitHub(std::string repo = "tavok-inc/videdu");
  explicit FakeGitHub(const std::vector<std::string>& repos);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // The base address to configure as the API's.
  std::string BaseURL() const;

  // The release the API answers: its tag and asset names ("checksums.txt"
  // points at this server, the others at https://dl.example/<name>).
  void Release(const std::string& tag, const std::vector<std::string>& assets);
  void Status(int status);
  void Delay(std::chrono::milliseconds delay);
  void Checksums(std::string text);
  // Accept and User-Agent of the last release request.
  std::pair<std::string, std::string> LastHeaders();

  std::atomic<int> release_requests{0};
  std::atomic<int> checksum_requests{0};

 private:
  void AnswerRelease(interfaces::http::Context& c);

  std::mutex mu_;
  std::string release_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::string checksums_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<interfaces::http::Engine> engine_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace tavok::testing
