#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

// What an agent sends over its websocket that the server cannot read.
namespace tavok::application::agenthub {

// Thrown by a message handler (MessageHandler) that took a message of its
// type but cannot read its data; the agent's websocket reader records it
// through UnreadableMessages, under `Record()` with the reason.
class UnreadableMessage : public std::runtime_error {
 public:
  UnreadableMessage(std::string record, const std::string& reason,
                    std::source_location where = std::source_location::current());
  const std::string& Record() const { return record_; }
  const std::source_location& Where() const { return where_; }

 private:
  std::string record_;
  std::source_location where_;
};

// Every way an agent's message can be unreadable (not JSON, no type the
// server knows, data of the wrong shape for its type) ends here. An agent
// that sends such a message sends it on every report, so each kind (the
// record's text) is written at warning once a window (a minute) per agent
// through the process's record limit: the first at once, then, if the
// agent repeated it, one record with the count and the last reason when the
// window ends or the agent goes. What the agent sent that the record
// repeats (the reason, an unknown type) is cut to kShownCharacters. One per
// kind of agent: its records carry the agent under `id_key` ("node_id",
// "agent_id").
class UnreadableMessages {
 public:
  static constexpr std::size_t kShownCharacters = 256;

  // records is required (std::invalid_argument).
  UnreadableMessages(std::shared_ptr<shared::logger::RecordLimit> records, std::string id_key);

  // A message of the agent that cannot be read, and why ("error").
  void Record(std::uint64_t agent, shared::logger::Msg record, std::string_view reason) const;
  // The same for a message whose type no handler takes ("type").
  void RecordType(std::uint64_t agent, shared::logger::Msg record, std::string_view type) const;
  void Record(std::uint64_t agent, const UnreadableMessage& unreadable) const;

 private:
  void Write(std::uint64_t agent, shared::logger::Msg record, const char* field, std::string_view text) const;

  std::shared_ptr<shared::logger::RecordLimit> records_;
  std::string id_key_;
};

}  // namespace tavok::application::agenthub
