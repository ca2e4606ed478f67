#pragma once

// The node websocket handler's node look-up, for tests that send no
// API-address change: every public id is unknown.

#include <cstdint>
#include <string>

#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::testing {

class UnknownNodes final : public interfaces::http::handlers::NodeIDLookup {
 public:
  std::uint64_t GetNodeIDBySID(const shared::Context&, const std::string&) override {
    throw shared::errors::NewNotFoundError("node not found");
  }
};

}  // namespace tavok::testing
