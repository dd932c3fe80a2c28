// ethers and solc as independent checks of the wallet code. One JSON value on standard output.
//
//   node eth_oracle.mjs decode-tx RAW_HEX
//     The signed transaction as ethers reads it: from, to, chainId, nonce, value, data, type,
//     gasLimit, gasPrice, maxFeePerGas, maxPriorityFeePerGas (integers as decimal text).
//   node eth_oracle.mjs selectors ABI_FILE
//     {"name(types)": "0x12345678", ...} for every function of the ABI.
//   node eth_oracle.mjs encode ABI_FILE FUNCTION ARGS_JSON
//     The call data ethers encodes for the function with the JSON array of arguments.
//   node eth_oracle.mjs encode-result ABI_FILE FUNCTION VALUES_JSON
//     The return data ethers encodes for the function's outputs.
//   node eth_oracle.mjs sign-tx PRIVATE_KEY_HEX TX_JSON
//     The raw signed transaction ethers makes from the fields (integers as decimal text).
//   node eth_oracle.mjs compile SOL_FILE CONTRACT [EVM_VERSION]
//     {"abi": [...], "bytecode": "0x..."} compiled for that EVM (default shanghai).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { Interface, SigningKey, Transaction } from 'ethers';

const [command, ...args] = process.argv.slice(2);
const out = (value) => console.log(JSON.stringify(value));
const text = (value) => (value === null || value === undefined ? null : value.toString());

if (command === 'decode-tx') {
  const tx = Transaction.from(args[0]);
  out({
    from: tx.from && tx.from.toLowerCase(),
    to: tx.to && tx.to.toLowerCase(),
    chainId: text(tx.chainId),
    nonce: tx.nonce,
    value: text(tx.value),
    data: tx.data,
    type: tx.type,
    gasLimit: text(tx.gasLimit),
    gasPrice: text(tx.gasPrice),
    maxFeePerGas: text(tx.maxFeePerGas),
    maxPriorityFeePerGas: text(tx.maxPriorityFeePerGas),
    hash: tx.hash,
  });
} else if (command === 'selectors') {
  const abi = new Interface(readFileSync(args[0], 'utf8'));
  const selectors = {};
  abi.forEachFunction((fn) => { selectors[fn.format('sighash')] = fn.selector; });
  out(selectors);
} else if (command === 'encode') {
  const abi = new Interface(readFileSync(args[0], 'utf8'));
  out(abi.encodeFunctionData(args[1], JSON.parse(args[2])));
} else if (command === 'encode-result') {
  const abi = new Interface(readFileSync(args[0], 'utf8'));
  out(abi.encodeFunctionResult(args[1], JSON.parse(args[2])));
} else if (command === 'sign-tx') {
  const tx = Transaction.from(JSON.parse(args[1]));
  tx.signature = new SigningKey(args[0]).sign(tx.unsignedHash);
  out(tx.serialized);
} else if (command === 'compile') {
  const solc = createRequire(import.meta.url)('solc');
  const input = {
    language: 'Solidity',
    sources: { 'input.sol': { content: readFileSync(args[0], 'utf8') } },
    settings: { evmVersion: args[2] || 'shanghai', outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } } },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors || []).filter((e) => e.severity === 'error');
  if (errors.length > 0) {
    console.error(errors.map((e) => e.formattedMessage).join('\n'));
    process.exit(1);
  }
  const contract = output.contracts['input.sol'][args[1]];
  out({ abi: contract.abi, bytecode: '0x' + contract.evm.bytecode.object });
} else {
  console.error('usage: see the head of eth_oracle.mjs');
  process.exit(2);
}
