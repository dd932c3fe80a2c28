// Publisher avatars: a 16x16 PNG, a mirrored 4x4 pattern in a colour taken from the name.

import { createHash } from "node:crypto";
import zlib from "node:zlib";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function png_chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

export function avatar_png(name) {
  const hash = createHash("sha256").update(name).digest();
  const fg = [hash[0], hash[1], hash[2]];
  const bg = [0xf4, 0xf1, 0xec];
  const side = 16;
  const rows = [];
  for (let y = 0; y < side; y++) {
    const row = [0]; // filter type: none
    for (let x = 0; x < side; x++) {
      const cx = Math.min(x >> 2, 3 - (x >> 2)); // mirrored columns 0 1 1 0
      const on = (hash[3 + (y >> 2) * 2 + cx] & 1) === 1;
      row.push(...(on ? fg : bg));
    }
    rows.push(Buffer.from(row));
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB, deflate, no filter method, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    png_chunk("IHDR", ihdr),
    png_chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    png_chunk("IEND", Buffer.alloc(0)),
  ]);
}
