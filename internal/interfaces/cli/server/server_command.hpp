#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::server {
class HttpServer;
}
namespace tavok::interfaces::http::router {
class Router;
}

namespace tavok::interfaces::cli::server {

// Flag values of the server command.
struct Flags {
  std::string env = "development";
  std::string config;
  bool skip_migration_check = false;
};

// Starts the server and blocks until a signal has shut it down. Throws for
// the failures that end start-up with an error (configuration, logger).
void Run(const Flags& flags);

// Adds to the router's start pass, after the router's own parts, what the
// server command runs beside them: the usage roll-ups, the announcement of
// started subscriptions, the bot (a failure to start it is logged, and the
// administrator alerts then stay off) and the reminders.
void AddScheduledStarts(http::router::Router& router, const shared::logger::LoggerPtr& log);

// Shuts the HTTP server down, letting requests in progress finish until the
// deadline, and logs how it ended: "server exited gracefully", or, when
// requests were still running at the deadline and were cut off, "server
// forced to shutdown" (error) and then "server exited after forced
// shutdown". Returns whether every request finished.
bool StopHTTPServer(http::server::HttpServer& server, std::chrono::steady_clock::time_point deadline,
                    const shared::logger::LoggerPtr& log);

}  // namespace tavok::interfaces::cli::server
