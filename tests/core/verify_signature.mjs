// ethers as an independent check of the node wallet.
//
//   node verify_signature.mjs PAYLOAD_FILE SIGNATURE_HEX [PAYLOAD_FILE SIGNATURE_HEX ...]
//     For each pair, prints the address that signed the file's bytes as a personal message.
//   node verify_signature.mjs --phrase PHRASE_FILE [PHRASE_FILE ...]
//     For each file, prints the address of its phrase at m/44'/60'/0'/0/0.
//
// Addresses are printed in lower case, one per line. Inputs come from files so that any bytes
// reach ethers unchanged.
import { readFileSync } from 'node:fs';
import { HDNodeWallet, verifyMessage } from 'ethers';

const args = process.argv.slice(2);
if (args[0] === '--phrase' && args.length > 1) {
  for (const file of args.slice(1)) {
    const phrase = readFileSync(file, 'utf8');
    console.log(HDNodeWallet.fromPhrase(phrase, undefined, "m/44'/60'/0'/0/0").address.toLowerCase());
  }
} else if (args.length > 0 && args.length % 2 === 0) {
  for (let i = 0; i < args.length; i += 2) {
    const payload = new Uint8Array(readFileSync(args[i]));
    console.log(verifyMessage(payload, '0x' + args[i + 1]).toLowerCase());
  }
} else {
  console.error('usage: verify_signature.mjs PAYLOAD_FILE SIGNATURE_HEX ... | --phrase PHRASE_FILE ...');
  process.exit(2);
}
