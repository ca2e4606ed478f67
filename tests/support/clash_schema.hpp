#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::testing {

// Checks Clash documents against the Clash Meta JSON schema with the
// checker that scripts/clash-schema.sh installs into <build>/clash-schema
// (the test command runs it). A document the schema refuses, or YAML the
// independent reader cannot read, is a test failure carrying the checker's
// messages; a missing checker is a failure too, never a skip. Returns each
// document as that reader read it (null for one that failed), so callers
// can compare what a client sees. Documents are checked in one run of the
// checker: pass them together where a test makes several.
std::vector<nlohmann::json> ExpectClashSchemaValid(const std::vector<std::string>& documents);
nlohmann::json ExpectClashSchemaValid(const std::string& document);

}  // namespace tavok::testing
