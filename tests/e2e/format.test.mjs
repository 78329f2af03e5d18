// Sizes as the listing, the upload list and the speed show them: whole numbers keep their zeros,
// fractions lose only trailing ones.
import { it } from 'node:test'
import assert from 'node:assert/strict'
import { formatSize } from '../../web/src/lib/format.js'

it('formats sizes without eating whole numbers', () => {
  const MB = 1024 * 1024
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [200 * MB, '200 MB'],
    [110 * MB, '110 MB'],
    [10 * MB, '10 MB'],
    [1.5 * 1024 * MB, '1.5 GB'],
    [1.25 * MB, '1.25 MB'],
    [10 * 1024 * 1024 * MB, '10 TB'],
    [80870, '78.97 KB'],
  ]
  for (const [bytes, want] of cases) assert.equal(formatSize(bytes), want, String(bytes))
})
