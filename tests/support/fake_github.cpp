/*
 * Answers release lookups and a checksums.txt download over loopback HTTP from values the test
 * sets. The routes are fixed at construction, while the status, release body, delay and checksums
 * sit behind one mutex and can change between requests, or during a delayed one. A release lookup
 * is counted and its headers noted before it is held and answered.
 */
#include "tests/support/fake_github.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/engine.hpp"
#include "tests/support/test_server.hpp"

namespace tavok::testing {

using interfaces::http::Context;

FakeGitHub::FakeGitHub(std::string repo) : FakeGitHub(std::vector<std::string>{std::move(repo)}) {}

FakeGitHub::FakeGitHub(const std::vector<std::string>& repos) : engine_(std::make_shared<interfaces::http::Engine>()) {
  for (const auto& repo : repos) {
    engine_->GET("/repos/" + repo + "/releases/latest", [this](Context& c) { AnswerRelease(c); });
  }
  engine_->GET("/dl/checksums.txt", [this](Context& c) {
    ++checksum_requests;
    std::lock_guard lock(mu_);
    c.Data(200, "text/plain", checksums_);
  });
  server_ = std::make_unique<TestServer>(engine_);
}

void FakeGitHub::AnswerRelease(Context& c) {
  ++release_requests;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    headers_.emplace_back(c.GetHeader("Accept"), c.GetHeader("User-Agent"));
    delay = delay_;
  }
  // Sleeps without mu_, so the test can still call the setters meanwhile; status_ and release_ are
  // read afterwards, so a change made during the delay shows in this answer.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  c.Data(status_, "application/json", release_);
}

// Defined here, where TestServer is complete: the header only declares it, and unique_ptr needs
// the full type to delete it.
FakeGitHub::~FakeGitHub() = default;

std::string FakeGitHub::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

void FakeGitHub::Release(const std::string& tag, const std::vector<std::string>& assets) {
  nlohmann::json body{{"tag_name", tag}, {"name", "Release " + tag}, {"published_at", "2025-03-01T08:30:00Z"}};
  body["assets"] = nlohmann::json::array();
  for (const auto& a : assets) {
    const std::string url = a == "checksums.txt" ? BaseURL() + "/dl/checksums.txt" : "https://dl.example/" + a;
    body["assets"].push_back({{"name", a}, {"browser_download_url", url}});
  }
  std::lock_guard lock(mu_);
  release_ = body.dump();
}

void FakeGitHub::Status(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void FakeGitHub::Delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeGitHub::Checksums(std::string text) {
  std::lock_guard lock(mu_);
  checksums_ = std::move(text);
}

std::pair<std::string, std::string> FakeGitHub::LastHeaders() {
  std::lock_guard lock(mu_);
  return headers_.back();
}

}  // namespace tavok::testing
