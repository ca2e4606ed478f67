#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/domain/notification/valueobjects/word.hpp"

namespace tavok::domain::notification::valueobjects {

struct ReadStatusWords {
  // unread, read
  static const std::set<std::string, std::less<>>& Valid();
};

// Whether the recipient has read a notification: unread or read.
class ReadStatus : public Word<ReadStatusWords> {
 public:
  using Word::Word;
  static ReadStatus Unread() { return ReadStatus("unread"); }
  static ReadStatus Read() { return ReadStatus("read"); }

  bool IsUnread() const { return Is("unread"); }
  bool IsRead() const { return Is("read"); }
};

// Throws errors::Error "invalid read status: <value>".
ReadStatus NewReadStatus(std::string_view value);

}  // namespace tavok::domain::notification::valueobjects
