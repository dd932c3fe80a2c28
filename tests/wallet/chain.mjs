// A local dev chain for the wallet tests: starts ganache on 127.0.0.1, compiles and deploys the
// test token and crowdsale of contracts/, funds the addresses asked for, prints one JSON line
// with the addresses, and stops the chain on SIGTERM or SIGINT.
//
//   node tests/wallet/chain.mjs --port P --chain-id 1 [--fund 0xADDR=ETHER]... [--mint 0xADDR=UNITS]...
//
// The line: {"rpc","chain_id","owner","wallet","token","token6","crowdsale","rate","pid"}.
// `token6` is a second token declaring 6 decimals (for display checks); `wallet` receives the
// crowdsale's ether; `owner` (ganache's unlocked first account) deployed everything and may pause
// the crowdsale with setPaused(bool). `pid` is ganache's process id.

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..");
const require = createRequire(join(repo, "package.json"));
const solc = require("solc");
const { ethers } = require("ethers");

export const MNEMONIC = "test test test test test test test test test test test junk";
export const RATE = 360000n;

function parse_args(argv) {
  const options = { port: 0, chainId: 1337, fund: [], mint: [] };
  for (let i = 0; i < argv.length; ++i) {
    const flag = argv[i];
    const value = argv[++i];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    if (flag === "--port") options.port = Number(value);
    else if (flag === "--chain-id") options.chainId = Number(value);
    else if (flag === "--fund" || flag === "--mint") {
      const [address, amount] = value.split("=");
      if (!ethers.isAddress(address) || amount === undefined) throw new Error(`bad ${flag} ${value}`);
      (flag === "--fund" ? options.fund : options.mint).push({ address, amount });
    } else throw new Error(`unknown option ${flag}`);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) throw new Error("bad --port");
  if (!Number.isSafeInteger(options.chainId) || options.chainId <= 0) throw new Error("bad --chain-id");
  return options;
}

async function free_port() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function compile() {
  const sources = {};
  for (const file of ["VelkToken.sol", "Crowdsale.sol"]) {
    sources[file] = { content: readFileSync(join(here, "contracts", file), "utf8") };
  }
  const input = {
    language: "Solidity",
    sources,
    settings: {
      evmVersion: "shanghai",
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { "*": { "*": ["abi", "evm.bytecode.object"] } },
    },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors ?? []).filter((e) => e.severity === "error");
  if (errors.length > 0) throw new Error(errors.map((e) => e.formattedMessage).join("\n"));
  const artifact = (file, name) => {
    const contract = output.contracts[file][name];
    return { abi: contract.abi, bytecode: "0x" + contract.evm.bytecode.object };
  };
  return { token: artifact("VelkToken.sol", "VelkToken"), crowdsale: artifact("Crowdsale.sol", "Crowdsale") };
}

function running(child) {
  return child.exitCode === null && child.signalCode === null;
}

function start_ganache(port, chainId) {
  const cli = join(repo, "node_modules", "ganache", "dist", "node", "cli.js");
  return spawn(process.execPath, [
    cli, "--server.host", "127.0.0.1", "--server.port", String(port), "--chain.chainId", String(chainId),
    "--wallet.mnemonic", MNEMONIC, "--logging.quiet",
  ], { stdio: ["ignore", "ignore", "inherit"] });
}

async function wait_ready(url, chainId, child) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (!running(child)) throw new Error(`ganache ended (${child.exitCode ?? child.signalCode})`);
    try {
      const reply = await fetch(url, {
        method: "POST", headers: { "Content-Type": "application/json", Connection: "close" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] }),
        signal: AbortSignal.timeout(2000),
      });
      if (reply.ok && (await reply.json()).result === "0x" + chainId.toString(16)) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("ganache did not come up within 30 s");
}

async function deploy(url, chainId, artifacts, options) {
  // An instant-mining chain: cached answers would give stale nonces.
  const provider = new ethers.JsonRpcProvider(url, chainId, { cacheTimeout: -1, staticNetwork: true });
  const owner = await provider.getSigner(0);
  const wallet = await provider.getSigner(1);
  const deployed = async (artifact, ...args) => {
    const factory = new ethers.ContractFactory(artifact.abi, artifact.bytecode, owner);
    const contract = await factory.deploy(...args);
    await contract.waitForDeployment();
    return contract;
  };
  const token = await deployed(artifacts.token, "Velk", "VELK", 18);
  const token6 = await deployed(artifacts.token, "Velk Six", "VELK6", 6);
  const crowdsale = await deployed(artifacts.crowdsale, RATE, wallet.address, await token.getAddress());
  await (await token.setMinter(await crowdsale.getAddress())).wait();
  for (const { address, amount } of options.fund) {
    await (await owner.sendTransaction({ to: address, value: ethers.parseEther(amount) })).wait();
  }
  for (const { address, amount } of options.mint) {
    await (await token.mint(address, BigInt(amount))).wait();
    await (await token6.mint(address, BigInt(amount))).wait();
  }
  provider.destroy();
  return {
    owner: owner.address.toLowerCase(),
    wallet: wallet.address.toLowerCase(),
    token: (await token.getAddress()).toLowerCase(),
    token6: (await token6.getAddress()).toLowerCase(),
    crowdsale: (await crowdsale.getAddress()).toLowerCase(),
  };
}

// A port picked here may be taken by someone else before ganache binds it: pick again then.
async function start_chain(options, on_spawn) {
  for (let attempt = 1; ; ++attempt) {
    const port = options.port || (await free_port());
    const url = `http://127.0.0.1:${port}`;
    const child = start_ganache(port, options.chainId);
    on_spawn(child);
    try {
      await wait_ready(url, options.chainId, child);
      return { url, child };
    } catch (error) {
      if (running(child)) child.kill("SIGKILL");
      if (options.port || attempt === 3 || options.stopping) throw error;
    }
  }
}

async function main() {
  const options = parse_args(process.argv.slice(2));
  let child = null;
  // Asked to stop while starting: nothing of ours may outlive us.
  const stop = () => {
    options.stopping = true;
    if (child === null || !running(child)) process.exit(0);
    child.kill("SIGTERM");
    // ganache closes gracefully and may wait on open connections: not for long.
    setTimeout(() => {
      if (running(child)) child.kill("SIGKILL");
      process.exit(0);
    }, 3000);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  const artifacts = compile();
  const started = await start_chain(options, (spawned) => {
    child = spawned;
    // Ours to end when asked; a chain that ends by itself once up ends us with an error.
    child.on("exit", (code) => {
      if (options.stopping) process.exit(0);
      if (options.up) process.exit(code === 0 ? 0 : 1);
    });
  });
  options.up = true;
  try {
    const addresses = await deploy(started.url, options.chainId, artifacts, options);
    process.stdout.write(JSON.stringify({ rpc: started.url, chain_id: options.chainId, ...addresses,
                                          rate: RATE.toString(), pid: child.pid }) + "\n");
  } catch (error) {
    console.error(`chain.mjs: ${error.stack ?? error}`);
    stop();
    process.exitCode = 1;
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(`chain.mjs: ${error.message ?? error}`);
    process.exit(1);
  });
}
