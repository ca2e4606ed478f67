/*
 * Writes each document to a numbered file in a temporary directory, runs a Node.js script once
 * over all of them, and reads a JSON array of results back from its standard output. Results are
 * matched to documents by position. Problems are reported with ADD_FAILURE, which does not stop
 * the test, so the caller still gets a return value.
 */
#include "tests/support/clash_schema.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.hpp"

namespace tavok::testing {

namespace fs = std::filesystem;

std::vector<nlohmann::json> ExpectClashSchemaValid(const std::vector<std::string>& documents) {
  // Sized up front, so even an early return holds one null per document and the single-document
  // overload can call front().
  std::vector<nlohmann::json> out(documents.size());
  std::string node;
  for (const char* candidate : {"/usr/bin/node", "/usr/bin/nodejs", "/usr/local/bin/node"}) {
    if (fs::exists(candidate)) {
      node = candidate;
      break;
    }
  }
  if (node.empty()) {
    ADD_FAILURE() << "node is not installed: the Clash schema cannot be checked (scripts/install-deps.sh)";
    return out;
  }
  const std::string dir = MakeTempDir("clash-schema");
  std::vector<std::string> argv{node, std::string(TAVOK_SOURCE_DIR) + "/tests/support/clash_schema_check.cjs",
                                TAVOK_CLASH_SCHEMA_DIR};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string file = dir + "/doc" + std::to_string(i) + ".yaml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the checker starts.
    std::ofstream(file, std::ios::binary) << documents[i];
    argv.push_back(file);
  }
  const ProcessResult r = RunProcess(argv);
  fs::remove_all(dir);
  nlohmann::json results;
  try {
    // Output that parses is what counts as a run; the exit code only appears in the message.
    results = nlohmann::json::parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "the Clash schema checker did not run (exit " << r.exit_code << "):\n" << r.err << r.out;
    return out;
  }
  for (std::size_t i = 0; i < documents.size() && i < results.size(); ++i) {
    const auto& result = results[i];
    if (!result["valid"].get<bool>()) {
      std::string messages;
      for (const auto& e : result["errors"]) messages += "  " + e.get<std::string>() + "\n";
      ADD_FAILURE() << "Clash document " << i << " fails the Clash Meta schema:\n"
                    << messages << "--- document:\n"
                    << documents[i];
    }
    out[i] = result["document"];
  }
  return out;
}

nlohmann::json ExpectClashSchemaValid(const std::string& document) {
  return ExpectClashSchemaValid(std::vector<std::string>{document}).front();
}

}  // namespace tavok::testing
