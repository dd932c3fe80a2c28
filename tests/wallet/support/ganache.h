#pragma once

#include <cstdint>
#include <string>

#include "support/server_process.h"

namespace velk::testing_support {

// The phrase whose first account (m/44'/60'/0'/0/0) ganache funds.
inline constexpr auto kGanachePhrase = "test test test test test test test test test test test junk";

// A real dev chain: ganache on 127.0.0.1 and a free port, started with node directly (so the
// signal reaches the chain itself) and stopped when this goes away. Its accounts come from
// kGanachePhrase, each holding 1000 ether; blocks are mined as transactions arrive (until
// "miner_stop").
class Ganache : public ServerProcess {
 public:
  Ganache(std::uint64_t chain_id, const std::string& hardfork)
      : ServerProcess(
            [&](int port) -> std::vector<std::string> {
              return {"node", std::string(VELK_SOURCE_DIR) + "/node_modules/ganache/dist/node/cli.js",
                      "--server.host", "127.0.0.1", "--server.port", std::to_string(port),
                      "--chain.chainId", std::to_string(chain_id), "--chain.hardfork", hardfork,
                      "--wallet.mnemonic", kGanachePhrase, "--wallet.totalAccounts", "2",
                      "--wallet.defaultBalance", "1000", "--logging.quiet", "true"};
            },
            R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})", 200) {}
};

// fixed_reply_server.py: every request answered with the status and the body.
class FixedReplyServer : public ServerProcess {
 public:
  FixedReplyServer(const std::string& body_file, long status)
      : ServerProcess(
            [&](int port) -> std::vector<std::string> {
              return {"python3", std::string(VELK_SOURCE_DIR) + "/tests/wallet/support/fixed_reply_server.py",
                      std::to_string(port), std::to_string(status), body_file};
            },
            "{}", status) {}
};

}  // namespace velk::testing_support
