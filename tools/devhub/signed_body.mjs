// Signed bodies as a node sends them (heartbeats, votes), and the refusal that devhub's checks throw.

import { verifyMessage } from "ethers";

export const kNodeId = /^VELKN[0-9a-f]{40}$/;
const kSignature = /^[0-9a-f]{128}(1b|1c)$/;

export class Refusal extends Error {} // a request the hub answers 400 with the message as the reason

export function is_object(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Checks a signed body as the node sends it and returns its payload object and the signer.
// The payload must be compact JSON with exactly `keys` in that order; the signer must be the
// address inside payload.node_id.
export function open_signed_body(text, keys) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw new Refusal("body is not JSON");
  }
  if (!is_object(body) || Object.keys(body).join() !== "payload,signature") {
    throw new Refusal("body must be an object with the keys payload and signature, in that order");
  }
  if (typeof body.payload !== "string") throw new Refusal("payload must be a string");
  if (typeof body.signature !== "string" || !kSignature.test(body.signature)) {
    throw new Refusal("signature must be 130 lowercase hex digits (r, s, v with v 1b or 1c)");
  }
  if (JSON.stringify(body) !== text) throw new Refusal("body is not compact JSON");

  let payload;
  try {
    payload = JSON.parse(body.payload);
  } catch {
    throw new Refusal("payload is not JSON");
  }
  if (!is_object(payload) || Object.keys(payload).join() !== keys.join()) {
    throw new Refusal(`payload must be an object with the keys ${keys.join(", ")}, in that order`);
  }
  if (typeof payload.node_id !== "string" || !kNodeId.test(payload.node_id)) {
    throw new Refusal("node_id must be VELKN and 40 lowercase hex digits");
  }
  if (JSON.stringify(payload) !== body.payload) throw new Refusal("payload is not compact JSON");

  let address;
  try {
    address = verifyMessage(body.payload, "0x" + body.signature).toLowerCase();
  } catch (error) {
    throw new Refusal(`signature does not verify: ${error.shortMessage ?? error.message}`);
  }
  if (address !== "0x" + payload.node_id.slice(5)) {
    throw new Refusal(`signature is by ${address}, not by the node ${payload.node_id}`);
  }
  return { payload, payloadText: body.payload, address };
}
