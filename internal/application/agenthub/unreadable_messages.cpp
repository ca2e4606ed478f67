/*
 * Brings unreadable agent messages to one form of warning: both Record overloads and RecordType
 * end in Write, which hands the record to the shared limit with the agent's id and a shortened
 * text.
 */
#include "internal/application/agenthub/unreadable_messages.hpp"

#include <utility>

#include "internal/shared/utils/echo.hpp"

namespace tavok::application::agenthub {

UnreadableMessage::UnreadableMessage(std::string record, const std::string& reason, std::source_location where)
    : std::runtime_error(reason), record_(std::move(record)), where_(where) {}

UnreadableMessages::UnreadableMessages(std::shared_ptr<shared::logger::RecordLimit> records, std::string id_key)
    : records_(std::move(records)), id_key_(std::move(id_key)) {
  // Tests the member, since the parameter has been moved from and is null by now.
  if (!records_) throw std::invalid_argument("UnreadableMessages: no record limit");
}

void UnreadableMessages::Record(std::uint64_t agent, shared::logger::Msg record, std::string_view reason) const {
  Write(agent, record, "error", reason);
}

void UnreadableMessages::RecordType(std::uint64_t agent, shared::logger::Msg record, std::string_view type) const {
  Write(agent, record, "type", type);
}

void UnreadableMessages::Record(std::uint64_t agent, const UnreadableMessage& unreadable) const {
  // The record carries the place kept in the exception, not this line, so the log points at the
  // code that could not read the data.
  Write(agent, shared::logger::Msg(unreadable.Record(), unreadable.Where()), "error", unreadable.what());
}

void UnreadableMessages::Write(std::uint64_t agent, shared::logger::Msg record, const char* field,
                               std::string_view text) const {
  records_->WriteLast(shared::logger::Level::Warn, record, shared::logger::MakeFields(id_key_, agent), field,
                      shared::utils::Echo(text, kShownCharacters));
}

}  // namespace tavok::application::agenthub
