/*
 * Helpers for the wallet tests: one runs a node script as a child process and parses what it
 * printed, the other writes a file byte for byte.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_program.h"

namespace velk::testing_support {

// Runs tests/wallet/support/eth_oracle.mjs (ethers, solc under node) and reads its one JSON value.
inline nlohmann::json run_eth_oracle(std::vector<std::string> args) {
  std::vector<std::string> words{"node", std::string(VELK_SOURCE_DIR) + "/tests/wallet/support/eth_oracle.mjs"};
  // The words are copied, not moved, because the failure text below still reads args.front(); the
  // caller must therefore pass at least one argument.
  words.insert(words.end(), args.begin(), args.end());
  const auto ran = run_program(std::move(words));
  if (!ran || ran->exit_code != 0) {
    ADD_FAILURE() << "eth_oracle.mjs failed: " << args.front();
    return nullptr;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(ran->standard_output, nullptr, false);
  if (value.is_discarded()) ADD_FAILURE() << "eth_oracle.mjs printed no JSON: " << ran->standard_output;
  return value;
}

inline void write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace velk::testing_support
