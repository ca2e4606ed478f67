#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/forward/forward_rule.hpp"

// The JSON forms of the forward tables' list and map columns. Encoders give
// no value (NULL) for an empty input; decoders take NULL, empty text and
// JSON null as empty and throw errors::Error on anything they cannot read
// whole.
namespace tavok::infrastructure::persistence::mappers::forward_json {

// [7,12]
std::optional<std::string> EncodeIDs(const std::vector<std::uint64_t>& ids);
std::vector<std::uint64_t> DecodeIDs(const std::optional<std::string>& text);

// {"7":20001,"12":20002}: agent ids in decimal as member names.
std::optional<std::string> EncodePortMap(const domain::forward::PortMap& ports);
// Values must be whole numbers from 0 to 65535. A member name is read by its
// leading decimal number; one without throws errors::Error "failed to parse
// agent ID in chain_port_config: ...", any other fault "failed to parse
// chain_port_config: ...".
domain::forward::PortMap DecodePortMap(const std::optional<std::string>& text);

// ["http","ssh"]
std::optional<std::string> EncodeNames(const std::vector<std::string>& names);
std::vector<std::string> DecodeNames(const std::optional<std::string>& text);

}  // namespace tavok::infrastructure::persistence::mappers::forward_json
