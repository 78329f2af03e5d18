// An incremental SHA-1 (FIPS 180-4) over byte arrays, for hashing files piece by
// piece without holding them whole; WebCrypto hashes only whole buffers and only
// on secure origins.
export class Sha1 {
  constructor() {
    this.h = new Uint32Array([0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0])
    this.block = new Uint8Array(64)
    this.used = 0
    this.length = 0
    this.w = new Uint32Array(80)
  }

  update(bytes) {
    let i = 0
    this.length += bytes.length
    if (this.used) {
      const take = Math.min(64 - this.used, bytes.length)
      this.block.set(bytes.subarray(0, take), this.used)
      this.used += take
      i = take
      if (this.used < 64) return this
      this.compress(this.block, 0)
      this.used = 0
    }
    for (; i + 64 <= bytes.length; i += 64) this.compress(bytes, i)
    if (i < bytes.length) {
      this.block.set(bytes.subarray(i), 0)
      this.used = bytes.length - i
    }
    return this
  }

  compress(b, off) {
    const w = this.w
    for (let t = 0; t < 16; t++) {
      const j = off + t * 4
      w[t] = (b[j] << 24) | (b[j + 1] << 16) | (b[j + 2] << 8) | b[j + 3]
    }
    for (let t = 16; t < 80; t++) {
      const x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16]
      w[t] = (x << 1) | (x >>> 31)
    }
    let [a, bb, c, d, e] = this.h
    for (let t = 0; t < 80; t++) {
      let f
      let k
      if (t < 20) {
        f = (bb & c) | (~bb & d)
        k = 0x5a827999
      } else if (t < 40) {
        f = bb ^ c ^ d
        k = 0x6ed9eba1
      } else if (t < 60) {
        f = (bb & c) | (bb & d) | (c & d)
        k = 0x8f1bbcdc
      } else {
        f = bb ^ c ^ d
        k = 0xca62c1d6
      }
      const tmp = (((a << 5) | (a >>> 27)) + f + e + k + w[t]) >>> 0
      e = d
      d = c
      c = (bb << 30) | (bb >>> 2)
      bb = a
      a = tmp
    }
    const h = this.h
    h[0] += a
    h[1] += bb
    h[2] += c
    h[3] += d
    h[4] += e
  }

  hex() {
    const bits = this.length * 8
    const pad = new Uint8Array(((this.used < 56 ? 56 : 120) - this.used) + 8)
    pad[0] = 0x80
    const hi = Math.floor(bits / 0x100000000)
    const lo = bits >>> 0
    const n = pad.length
    pad[n - 8] = hi >>> 24
    pad[n - 7] = hi >>> 16
    pad[n - 6] = hi >>> 8
    pad[n - 5] = hi
    pad[n - 4] = lo >>> 24
    pad[n - 3] = lo >>> 16
    pad[n - 2] = lo >>> 8
    pad[n - 1] = lo
    const length = this.length
    this.update(pad)
    this.length = length
    return Array.from(this.h, (x) => x.toString(16).padStart(8, '0')).join('')
  }
}

export const BLOCK = 5242880
export const WHOLE_LIMIT = 52428800

// The server's content hash: SHA-1 of the whole file up to 50 MiB; above, of the
// first and last 5 MiB blocks whole and six bytes of every block between them
// (offsets 0, 1, 2621440, 2621441, 5242878, 5242879). `read(start, end)` answers
// the bytes of that range; `onProgress` gets the bytes covered so far.
export async function contentHash(size, read, onProgress = () => {}) {
  const sha = new Sha1()
  if (size <= WHOLE_LIMIT) {
    for (let at = 0; at < size; at += BLOCK) {
      sha.update(await read(at, Math.min(size, at + BLOCK)))
      onProgress(Math.min(size, at + BLOCK))
    }
    return sha.hex()
  }
  const n = Math.ceil(size / BLOCK)
  for (let i = 0; i < n; i++) {
    const start = i * BLOCK
    const end = Math.min(size, start + BLOCK)
    if (i === 0 || i === n - 1) sha.update(await read(start, end))
    else {
      for (const off of [0, 2621440, 5242878]) sha.update(await read(start + off, start + off + 2))
    }
    onProgress(end)
  }
  return sha.hex()
}
