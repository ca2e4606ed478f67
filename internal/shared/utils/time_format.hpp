#pragma once

#include <string>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace tavok::shared::utils {

// RFC 3339 in UTC with "Z": up to nine fraction digits with trailing zeros
// dropped, none for a whole second ("2024-05-01T08:09:10Z",
// "2024-05-01T08:09:10.5Z"). The one text form of instants on the wire.
std::string FormatRFC3339(Instant t);

// RFC 3339 in UTC without fraction ("2024-05-01T08:09:10Z").
std::string FormatRFC3339Seconds(Instant t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with 1 to 9
// fraction digits ("t" and "z" are accepted as RFC 3339 allows). Throws
// errors::Error on anything else, on impossible dates and on instants an
// Instant cannot hold.
Instant ParseRFC3339(std::string_view text);

// "2024-03-01 16:30:05.123456": UTC, microseconds (cut, not rounded), always
// six digits; the text form written to DATETIME(6)/TIMESTAMP(6) columns.
std::string FormatMySQLDateTime(Instant t);

// Reads "YYYY-MM-DD HH:MM:SS[.fraction]" (0 to 9 fraction digits, no zone) as
// UTC, the way the columns are read back. Throws errors::Error on bad input.
Instant ParseMySQLDateTime(std::string_view text);

// Cuts t to whole microseconds (towards the past), the precision the
// database keeps, so that an instant held in memory equals its stored form.
Instant TruncateToMicroseconds(Instant t);

}  // namespace tavok::shared::utils
