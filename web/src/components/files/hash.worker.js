import { contentHash } from './sha1'

// Hashes one file per message: {id, file} in, {id, progress} while reading and
// {id, hash} or {id, error} at the end. Runs off the page's thread so a large
// file does not freeze the screens.
self.onmessage = async (ev) => {
  const { id, file } = ev.data
  try {
    let last = 0
    const hash = await contentHash(
      file.size,
      async (start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()),
      (done) => {
        if (done - last >= 5242880 || done === file.size) {
          last = done
          self.postMessage({ id, progress: done })
        }
      },
    )
    self.postMessage({ id, hash })
  } catch (e) {
    self.postMessage({ id, error: String((e && e.message) || e) })
  }
}
