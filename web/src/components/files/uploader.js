import { reactive } from 'vue'
import md5 from 'js-md5'
import { putChunk, sendXhr } from '@/api/files'
import { ApiError, replyMessage, getToken } from '@/api/http'

// The upload queue shown by the progress list. One file uploads at a time, several of its
// chunks at once; each goes: hash (in a worker) → start → content by the drive's kind → completion.
// Local uploads resume from the server's chunk list, so an upload interrupted by a
// reload continues where it stopped once the same file is chosen again (its hash is
// kept in localStorage and need not be computed twice).
// A scope with `placedByServer` (image hosting) has the server choose the stored name and the
// parent folder: the start's "filename" and "pfileid" are what the content and the completion
// carry; a scope with `resumable` false is never remembered for after a reload.

export const CHUNK = 5242880
// Chunks of one file in flight at once: one at a time leaves the link idle between a chunk's
// last byte and the next chunk's first (the server stores each chunk before it answers).
export const PARALLEL = 4
const UPYUN_PART = 1048576
const PENDING_KEY = 'dravo-pending-uploads'

// `panelHeight`: how tall the progress list stands over the page, so listings leave room for it.
// `barRoom`: how far above the window's bottom a screen's selection actions begin, so the list
// stands above them instead of over them.
export const queue = reactive({ items: [], running: false, panelHeight: 0, barRoom: 0 })
let nextId = 1
const listeners = new Set()

// Called with (item) whenever an upload ends in success; the listing refreshes.
export function onUploaded(fn) {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

// Uploads a reload interrupted: {name, size, lastModified, hash, scope (the scope's key), p_file_id}.
export function pendingUploads() {
  try {
    return JSON.parse(localStorage.getItem(PENDING_KEY) || '[]')
  } catch (e) {
    return []
  }
}
function savePending(list) {
  localStorage.setItem(PENDING_KEY, JSON.stringify(list.slice(-50)))
}
const sameFile = (p, file) => p.name === file.name && p.size === file.size && p.lastModified === file.lastModified
function rememberPending(item) {
  if (item.scope.resumable === false) return
  const list = pendingUploads().filter((p) => !sameFile(p, item.file))
  list.push({ name: item.file.name, size: item.file.size, lastModified: item.file.lastModified, hash: item.hash, scope: item.scope.key, p_file_id: item.p_file_id, folder: item.folderLabel })
  savePending(list)
}
function forgetPending(file) {
  savePending(pendingUploads().filter((p) => !sameFile(p, file)))
}
export function dropPending(p) {
  savePending(pendingUploads().filter((q) => !(q.name === p.name && q.size === p.size && q.lastModified === p.lastModified)))
}

let worker = null
const hashWaiters = new Map()
function hashInWorker(item) {
  if (!worker) {
    worker = new Worker(new URL('./hash.worker.js', import.meta.url), { type: 'module' })
    worker.onmessage = (ev) => {
      const w = hashWaiters.get(ev.data.id)
      if (!w) return
      if (ev.data.progress !== undefined) w.item.hashed = ev.data.progress
      else {
        hashWaiters.delete(ev.data.id)
        if (ev.data.error) w.reject(new ApiError('计算文件校验值失败：' + ev.data.error))
        else w.resolve(ev.data.hash)
      }
    }
  }
  return new Promise((resolve, reject) => {
    hashWaiters.set(item.id, { item, resolve, reject })
    worker.postMessage({ id: item.id, file: item.file })
  })
}

// Adds files. `entries` are {file, path} where path is the folder path relative to
// the target ("" for the target itself; "a/b" for a file dropped inside folders);
// `scope` is the drive or library the files go to (api/scope.js), or a hosting configuration
// (api/hosting.js).
export function addUploads(entries, { scope, p_file_id, folderLabel = '' }) {
  const folders = new Map([['', p_file_id]])
  for (const { file, path = '' } of entries) {
    // Entries stored before scopes name their drive only.
    const known = pendingUploads().find((p) => sameFile(p, file) && (p.scope || 'drive:' + p.driveid) === scope.key)
    queue.items.push(
      reactive({
        id: nextId++,
        file,
        name: file.name,
        size: file.size,
        scope,
        p_file_id,
        relPath: path,
        folders,
        folderLabel: folderLabel + (path ? '/' + path : ''),
        hash: known ? known.hash : '',
        hashed: 0,
        sent: 0,
        speed: 0,
        remaining: 0,
        state: 'waiting',
        msg: '',
        retryable: true,
        kind: '',
        parts: new Map(),
        abort: null,
        // The name the content is sent under; the server's own for a `placedByServer` scope.
        sendName: '',
        // The finishing reply (the hosted picture's serial and stored name, for instance).
        result: null,
      }),
    )
  }
  pump()
}

async function pump() {
  if (queue.running) return
  queue.running = true
  try {
    for (;;) {
      const item = queue.items.find((i) => i.state === 'waiting')
      if (!item) break
      await run(item)
    }
  } finally {
    queue.running = false
  }
}

export function pause(item) {
  if (!['uploading', 'hashing', 'waiting'].includes(item.state)) return
  item.state = 'paused'
  item.msg = '已暂停'
  if (item.abort) item.abort.abort()
}
export function resume(item) {
  if (item.state !== 'paused' && item.state !== 'error') return
  if (item.state === 'error' && !item.retryable) return
  item.state = 'waiting'
  item.msg = ''
  pump()
}
export const retry = resume

// The name the tree gives an entry whose name is taken: the part before the first ".", "_",
// the local time as YYYYMMDD_HHMMSS (then "_2", "_3", ... when that is taken too) and the
// extension.
export function clashName(name, now = new Date(), n = 1) {
  const p = (v) => String(v).padStart(2, '0')
  let stamp = `${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}_${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}`
  if (n > 1) stamp += '_' + n
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return name + '_' + stamp
  return name.slice(0, name.indexOf('.')) + '_' + stamp + name.slice(dot)
}

// "保留两者" for a file whose name was taken: upload it again under a free name.
export function keepBoth(item) {
  if (item.state !== 'exists') return
  item.keepBoth = new Date()
  item.clashTry = 1
  item.name = clashName(item.file.name, item.keepBoth, item.clashTry)
  item.state = 'waiting'
  item.msg = ''
  pump()
}
export function cancel(item) {
  const was = item.state
  item.state = 'cancelled'
  item.msg = '已取消'
  if (item.abort) item.abort.abort()
  forgetPending(item.file)
  if (['waiting', 'paused', 'error', 'exists', 'done', 'cancelled'].includes(was)) {
    queue.items.splice(queue.items.indexOf(item), 1)
  }
}
export function clearFinished() {
  for (const i of queue.items.filter((x) => ['done', 'cancelled', 'exists'].includes(x.state))) queue.items.splice(queue.items.indexOf(i), 1)
}

// Bytes per second over the last few seconds, and the time left.
function meter(item) {
  const samples = []
  return (sent) => {
    const now = performance.now()
    item.sent = sent
    samples.push([now, sent])
    while (samples.length > 2 && now - samples[0][0] > 4000) samples.shift()
    const [t0, s0] = samples[0]
    if (now - t0 > 200) {
      item.speed = ((sent - s0) * 1000) / (now - t0)
      item.remaining = item.speed > 0 ? (item.size - sent) / item.speed : 0
    }
  }
}

const stopped = (item) => item.state === 'paused' || item.state === 'cancelled'

async function run(item) {
  item.abort = new AbortController()
  item.msg = ''
  try {
    item.p_file_id = await parentFor(item)
    if (!item.hash) {
      item.state = 'hashing'
      item.hash = await hashInWorker(item)
      if (stopped(item)) return
    }
    item.state = 'uploading'
    rememberPending(item)
    const start = await item.scope.startUpload({ p_file_id: item.p_file_id, name: item.name, filehash: item.hash, filesize: item.size })
    if (stopped(item)) return
    item.sendName = item.name
    if (item.scope.placedByServer) {
      if (!start.filename) throw new ApiError(replyMessage(start, '上传失败'))
      item.sendName = start.filename
      if (start.pfileid) item.p_file_id = start.pfileid
    }
    if (start.status === 1 && start.msg === '文件已存在') {
      // Nothing was uploaded: the name is taken. Under "保留两者" the next free name is tried.
      if (item.keepBoth && item.clashTry < 20) {
        item.clashTry++
        item.name = clashName(item.file.name, item.keepBoth, item.clashTry)
        item.state = 'waiting'
        return
      }
      item.state = 'exists'
      item.msg = '同名文件已存在，未上传'
      item.sent = 0
      forgetPending(item.file)
      return
    }
    if (start.status === 1) {
      // Instant upload ("秒传成功").
      item.sent = item.size
      finish(item, start.msg || '上传成功', start)
      return
    }
    item.kind = start.drivetype
    let done
    if (start.drivetype === 'local') done = await sendLocal(item, start)
    else if (['s3', 'oss', 'obs'].includes(start.drivetype)) done = await sendParts(item, start)
    else if (start.drivetype === 'upyun') done = await sendUpyun(item, start)
    else if (start.drivetype === 'onedrive') done = await sendOneDrive(item, start)
    else throw new ApiError(replyMessage(start, '不支持的存储类型'))
    if (done) finish(item, '上传成功', done)
  } catch (e) {
    if (stopped(item)) return
    item.state = 'error'
    item.msg = e.message || '上传失败'
    // Sending again cannot help while the drive is full.
    item.retryable = !/容量不足/.test(item.msg)
  } finally {
    item.abort = null
  }
}

function finish(item, msg, reply) {
  item.state = 'done'
  item.msg = msg
  item.sent = item.size
  item.remaining = 0
  item.fileid = reply.fileid || ''
  item.result = reply
  forgetPending(item.file)
  for (const fn of listeners) fn(item)
}

// The parent folder of a dropped file inside folders: each level is made once
// ("文件夹已存在" answers the existing folder's id too).
async function parentFor(item) {
  if (!item.relPath) return item.p_file_id
  let parent = item.folders.get('')
  let path = ''
  for (const name of item.relPath.split('/').filter(Boolean)) {
    path = path ? path + '/' + name : name
    if (!item.folders.has(path)) {
      const reply = await item.scope.createFolder(parent, name)
      item.folders.set(path, reply.fileid)
    }
    parent = item.folders.get(path)
  }
  return parent
}

function slice(item, start, end) {
  return item.file.slice(start, Math.min(item.size, end))
}

// Sends the pieces `todo` with `send(piece, onLoaded)`, at most PARALLEL at once, starting from
// `base` bytes already stored; the progress counts what every piece in flight has sent. A pause
// or a failure starts no further piece; the first failure is thrown once the others settle.
async function sendPieces(item, todo, base, sizeOf, send) {
  const tick = meter(item)
  const loading = new Map()
  let stored = base
  const report = () => {
    let n = stored
    for (const v of loading.values()) n += v
    tick(n)
  }
  report()
  let next = 0
  let failure = null
  const lane = async () => {
    while (next < todo.length && !failure && !stopped(item)) {
      const piece = todo[next++]
      loading.set(piece, 0)
      try {
        await send(piece, (loaded) => {
          loading.set(piece, loaded)
          report()
        })
        stored += sizeOf(piece)
      } catch (e) {
        failure = failure || e
      } finally {
        loading.delete(piece)
        report()
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(PARALLEL, todo.length) }, lane))
  if (failure) throw failure
}

async function sendLocal(item, start) {
  const count = Math.max(1, Math.ceil(item.size / CHUNK))
  const have = new Set((start.chunkList || []).map((n) => Number(n)))
  const sizeOf = (i) => Math.min(item.size, (i + 1) * CHUNK) - i * CHUNK
  let base = 0
  const todo = []
  for (let i = 0; i < count; i++) {
    if (have.has(i)) base += sizeOf(i)
    else todo.push(i)
  }
  const md5name = md5(item.sendName)
  // The server keeps each chunk by its index, whatever order they arrive in.
  await sendPieces(item, todo, base, sizeOf, (i, onLoaded) => {
    const blob = slice(item, i * CHUNK, (i + 1) * CHUNK)
    return putChunk(
      item.scope.chunkUrl,
      { hash: item.hash, filename: item.sendName, p_file_id: item.p_file_id, savename: String(i), ...item.scope.chunkQuery(), md5name, len: String(blob.size) },
      blob,
      onLoaded,
      item.abort.signal,
    )
  })
  if (stopped(item)) return null
  return item.scope.completeUpload({ hash: item.hash, filename: item.sendName, filesize: String(item.size), p_file_id: item.p_file_id })
}

// Object stores: each part goes with PUT to its presigned address; the store's ETag
// of every part goes to the completion. Parts already sent survive a pause.
async function sendParts(item, start) {
  if (item.uploadFileid !== start.fileid) {
    // A new start (after an error or a reload) opens a new multipart upload.
    item.parts = new Map()
    item.uploadFileid = start.fileid
  }
  const blobOf = (p) => slice(item, (p.part_number - 1) * CHUNK, p.part_number * CHUNK)
  let base = 0
  const todo = []
  for (const p of start.partlist || []) {
    if (item.parts.has(p.part_number)) base += blobOf(p).size
    else todo.push(p)
  }
  await sendPieces(item, todo, base, (p) => blobOf(p).size, async (p, onLoaded) => {
    const x = await sendXhr('PUT', p.upload_url, blobOf(p), { onProgress: onLoaded, signal: item.abort.signal })
    if (x.status < 200 || x.status >= 300) throw new ApiError(`分片上传失败 (HTTP ${x.status})`)
    const etag = x.getResponseHeader('ETag')
    if (!etag) throw new ApiError('存储未返回分片标记 (ETag)，请检查存储桶的跨域设置')
    item.parts.set(p.part_number, etag)
  })
  if (stopped(item)) return null
  const partlist = [...item.parts.entries()].sort((a, b) => a[0] - b[0]).map(([part_number, etag]) => ({ etag, part_number }))
  return item.scope.completeUpload({
    hash: item.hash, filename: item.sendName, filesize: String(item.size), p_file_id: item.p_file_id,
    fileid: start.fileid, uploadid: start.uploadid, partlist,
  })
}

// Upyun: the signed form of the start; small files in one PUT, larger ones in
// Upyun's multi-stage upload under the same signature.
async function sendUpyun(item, start) {
  const conf = start.upyunconf || {}
  const url = `//${conf.upyunbaseurl}/${conf.bucket}/${conf.savepath}`
  const auth = { Authorization: conf.upyunsign, 'X-Date': conf.date }
  const tick = meter(item)
  const check = (x) => {
    if (x.status < 200 || x.status >= 300) throw new ApiError(`又拍云上传失败 (HTTP ${x.status})`)
    return x
  }
  if (item.size <= CHUNK) {
    check(await sendXhr('PUT', url, item.file, { headers: auth, onProgress: tick, signal: item.abort.signal }))
  } else {
    const init = check(await sendXhr('PUT', url, null, {
      headers: { ...auth, 'X-Upyun-Multi-Stage': 'initiate', 'X-Upyun-Multi-Length': String(item.size), 'X-Upyun-Multi-Type': item.file.type || 'application/octet-stream' },
      signal: item.abort.signal,
    }))
    const uuid = init.getResponseHeader('X-Upyun-Multi-Uuid')
    if (!uuid) throw new ApiError('又拍云未返回上传标识')
    for (let part = 0, at = 0; at < item.size; part++, at += UPYUN_PART) {
      if (stopped(item)) return null
      check(await sendXhr('PUT', url, slice(item, at, at + UPYUN_PART), {
        headers: { ...auth, 'X-Upyun-Multi-Stage': 'upload', 'X-Upyun-Multi-Uuid': uuid, 'X-Upyun-Part-Id': String(part) },
        onProgress: (n) => tick(at + n),
        signal: item.abort.signal,
      }))
    }
    check(await sendXhr('PUT', url, null, { headers: { ...auth, 'X-Upyun-Multi-Stage': 'complete', 'X-Upyun-Multi-Uuid': uuid }, signal: item.abort.signal }))
  }
  tick(item.size)
  return item.scope.completeUpload({ hash: item.hash, filename: item.sendName, filesize: String(item.size), p_file_id: item.p_file_id, fileid: start.fileid })
}

// OneDrive: small files through the server; larger ones in 5 MiB slices into the
// upload session, then the finish address.
async function sendOneDrive(item, start) {
  const tick = meter(item)
  if (!start.fileid) {
    const form = new FormData()
    form.append('file', item.file, item.sendName)
    for (const [k, v] of Object.entries({ filename: item.sendName, filesize: String(item.size), filehash: item.hash, filetype: item.file.type || '', pfileid: item.p_file_id, ...item.scope.oneDriveFields() })) form.append(k, v)
    const x = await sendXhr('POST', item.scope.oneDriveUrl, form, { auth: true, onProgress: tick, signal: item.abort.signal })
    const reply = parse(x)
    if (!reply || reply.status !== 1) throw new ApiError(replyMessage(reply, `上传失败 (HTTP ${x.status})`), reply)
    return reply
  }
  let last = null
  for (let at = 0; at < item.size; at += CHUNK) {
    if (stopped(item)) return null
    const blob = slice(item, at, at + CHUNK)
    last = await sendXhr('PUT', start.authurl, blob, {
      headers: { 'Content-Range': `bytes ${at}-${at + blob.size - 1}/${item.size}` },
      onProgress: (n) => tick(at + n),
      signal: item.abort.signal,
    })
    if (last.status !== 202 && last.status !== 200 && last.status !== 201) throw new ApiError(`OneDrive 上传失败 (HTTP ${last.status})`)
  }
  const made = parse(last) || {}
  const x = await sendXhr('POST', start.callback, JSON.stringify({
    hash: item.hash, filetype: made.file && made.file.mimeType ? made.file.mimeType : 'application/octet-stream',
    ...item.scope.chunkQuery(), p_file_id: item.p_file_id,
  }), { headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + getToken() }, signal: item.abort.signal })
  const reply = parse(x)
  if (!reply || reply.status !== 1) throw new ApiError(replyMessage(reply, `上传失败 (HTTP ${x.status})`), reply)
  return reply
}

function parse(x) {
  try {
    return JSON.parse(x.responseText)
  } catch (e) {
    return null
  }
}
