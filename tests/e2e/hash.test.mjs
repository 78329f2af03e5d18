// The browser's content hash must equal the server's for instant uploads to find
// stored files: SHA-1 of the whole file up to 50 MiB, above it the first and last
// 5 MiB blocks whole and six bytes of every block between them.
import { it } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import { contentHash, BLOCK, WHOLE_LIMIT } from '../../web/src/components/files/sha1.js'

function reference(buf) {
  const h = crypto.createHash('sha1')
  if (buf.length <= WHOLE_LIMIT) return h.update(buf).digest('hex')
  const n = Math.ceil(buf.length / BLOCK)
  for (let i = 0; i < n; i++) {
    const s = i * BLOCK
    if (i === 0 || i === n - 1) h.update(buf.subarray(s, Math.min(buf.length, s + BLOCK)))
    else for (const off of [0, 2621440, 5242878]) h.update(buf.subarray(s + off, s + off + 2))
  }
  return h.digest('hex')
}

const big = crypto.randomBytes(WHOLE_LIMIT + 3 * BLOCK + 7)
const cases = [
  ['empty', 0],
  ['one byte', 1],
  ['padding edge 55', 55],
  ['padding edge 56', 56],
  ['one block of 64', 64],
  ['65 bytes', 65],
  ['one read piece', BLOCK],
  ['a piece and a byte', BLOCK + 1],
  ['exactly 50 MiB, hashed whole', WHOLE_LIMIT],
  ['50 MiB and a byte, sampled with a one-byte last block', WHOLE_LIMIT + 1],
  ['sampled with a short last block', WHOLE_LIMIT + 3 * BLOCK + 7],
  ['sampled with whole blocks', WHOLE_LIMIT + 2 * BLOCK],
]

for (const [name, size] of cases) {
  it(`content hash: ${name} (${size} bytes)`, async () => {
    const buf = big.subarray(0, size)
    // Reads of odd pieces, as a file slice would answer them.
    const got = await contentHash(size, async (s, e) => new Uint8Array(buf.subarray(s, e)))
    assert.equal(got, reference(buf))
  })
}

it('content hash: known digest of "abc"', async () => {
  const abc = new TextEncoder().encode('abc')
  assert.equal(await contentHash(3, async (s, e) => abc.subarray(s, e)), 'a9993e364706816aba3e25717850c26c9cd0d89d')
})
