/*
 * Runs an HttpServer on a background thread for as long as a TestServer lives. Listen returns
 * before the thread starts, so a caller can ask for the port as soon as the constructor is done.
 */
#include "tests/support/test_server.hpp"

#include <chrono>
#include <utility>

#include "tests/support/logs.hpp"

namespace tavok::testing {

interfaces::http::server::Options TestServerOptions() {
  interfaces::http::server::Options o;
  o.address = "127.0.0.1:0";
  o.io_threads = 1;
  o.worker_threads = 2;
  o.logger = QuietLogger();
  return o;
}

TestServer::TestServer(std::shared_ptr<interfaces::http::Engine> engine, interfaces::http::server::Options options) {
  options.address = "127.0.0.1:0";
  server_ = std::make_unique<interfaces::http::server::HttpServer>(std::move(options), std::move(engine));
  server_->Listen();
  serving_ = std::thread([this] { server_->Serve(); });
}

TestServer::~TestServer() {
  // An exception leaving a destructor would end the program, and the join below must still run.
  try {
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  } catch (...) {
  }
  if (serving_.joinable()) serving_.join();
}

std::uint16_t TestServer::Port() const { return server_->Port(); }

}  // namespace tavok::testing
