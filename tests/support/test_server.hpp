#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "internal/interfaces/http/server/http_server.hpp"

namespace tavok::interfaces::http {
class Engine;
}

namespace tavok::testing {

// The options a test server starts from: 127.0.0.1 on a free port, one I/O
// thread, two workers.
interfaces::http::server::Options TestServerOptions();

// An HttpServer serving the engine on its own thread until destroyed (5 s
// grace period). The address is always 127.0.0.1:0.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<interfaces::http::Engine> engine,
                      interfaces::http::server::Options options = TestServerOptions());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const;

 private:
  std::unique_ptr<interfaces::http::server::HttpServer> server_;
  std::thread serving_;
};

}  // namespace tavok::testing
