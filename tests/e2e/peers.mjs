// Peers the browser tests start on loopback for offline downloads: aria2c, an HTTP source that
// can hold its replies, web-seeded torrents and the download-node stand-in (moto_server is in
// support.mjs); and a signed read of a moto object. Each is stopped by its own process or server,
// never by name.
import { spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { announcedPort, freePort, waitForPort } from './support.mjs'
import { repoRoot } from './harness.mjs'

const KiB = 1024

function stopChild(child) {
  return new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) return r()
    child.once('exit', r)
    child.kill('SIGTERM')
  })
}

// aria2c cannot bind port 0: a free port is picked and the start retried when another took it.
export async function startAria2(dir) {
  const secret = crypto.randomBytes(16).toString('hex')
  let last = ''
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort()
    const child = spawn('aria2c', [
      '--no-conf', '--enable-rpc', `--rpc-listen-port=${port}`, `--rpc-secret=${secret}`, '--seed-time=0',
      '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false',
      `--listen-port=${await freePort()}`, `--dir=${path.join(dir, 'default')}`, '--console-log-level=warn',
    ], { stdio: ['ignore', 'pipe', 'pipe'] })
    let exited = false
    child.on('exit', () => (exited = true))
    child.stdout.on('data', (c) => (last += c))
    child.stderr.on('data', (c) => (last += c))
    const failed = await new Promise((resolve) => {
      child.once('error', (e) => resolve(e))
      waitForPort(port, 15000, () => !exited).then(() => resolve(null), (e) => resolve(e))
    })
    if (!failed) {
      return {
        port,
        secret,
        // One JSON-RPC call; the secret goes first.
        async call(method, ...params) {
          const res = await fetch(`http://127.0.0.1:${port}/jsonrpc`, {
            method: 'POST',
            body: JSON.stringify({ jsonrpc: '2.0', id: '1', method, params: [`token:${secret}`, ...params] }),
          })
          return (await res.json()).result
        },
        stop: () => stopChild(child),
      }
    }
    if (!exited) child.kill('SIGKILL')
    if (failed.code === 'ENOENT') throw new Error('aria2c is not installed')
  }
  throw new Error(`aria2c did not start:\n${last}`)
}

// An HTTP source with ranges. A reply of a held file stops after its first 256 KiB until release().
export function startSource(files, held) {
  const waiting = new Map()
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1))
    const body = files[name]
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' })
      return res.end('not here')
    }
    let start = 0
    let end = body.length - 1
    const m = /^bytes=(\d+)-(\d*)/.exec(req.headers.range || '')
    if (m) {
      start = Number(m[1])
      if (m[2]) end = Math.min(end, Number(m[2]))
    }
    const headers = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', 'Content-Length': end + 1 - start }
    if (m) headers['Content-Range'] = `bytes ${start}-${end}/${body.length}`
    res.writeHead(m ? 206 : 200, headers)
    if (!held.has(name)) return res.end(body.subarray(start, end + 1))
    const cut = Math.min(end + 1, 256 * KiB)
    if (start < cut) res.write(body.subarray(start, cut))
    const rest = () => {
      waiting.delete(rest)
      if (!res.destroyed) res.end(body.subarray(Math.max(start, cut), end + 1))
    }
    waiting.set(rest, name)
    res.on('close', () => waiting.delete(rest))
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        base: `http://127.0.0.1:${server.address().port}/`,
        url: (name) => `http://127.0.0.1:${server.address().port}/${encodeURIComponent(name)}`,
        release(name) {
          held.delete(name)
          for (const [f, n] of [...waiting]) if (n === name) f()
        },
        close: () => new Promise((r) => (server.closeAllConnections(), server.close(() => r()))),
      })
    })
  })
}

// A torrent whose only source is the web seed `seed` (its files at seed/name/path), with a tracker
// that never answers. With `piece` given, files whose sizes are multiples of it share no piece, so
// a file left out of the choice is never fetched; without it one piece holds every file.
export function webSeededTorrent(name, files, seed, piece = 0) {
  const b = (v) => {
    if (typeof v === 'number') return Buffer.from(`i${v}e`)
    if (Buffer.isBuffer(v) || typeof v === 'string') {
      const buf = Buffer.from(v)
      return Buffer.concat([Buffer.from(`${buf.length}:`), buf])
    }
    if (Array.isArray(v)) return Buffer.concat([Buffer.from('l'), ...v.map(b), Buffer.from('e')])
    const keys = Object.keys(v).sort()
    return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [b(k), b(v[k])]), Buffer.from('e')])
  }
  const all = Buffer.concat(files.map(([, c]) => c))
  if (!piece) {
    piece = 16384
    while (piece < all.length) piece *= 2
  }
  const hashes = []
  for (let at = 0; at < all.length; at += piece) hashes.push(crypto.createHash('sha1').update(all.subarray(at, at + piece)).digest())
  return b({
    announce: 'http://127.0.0.1:9/announce',
    info: {
      files: files.map(([p, c]) => ({ length: c.length, path: p.split('/') })),
      name,
      'piece length': piece,
      pieces: Buffer.concat(hashes),
    },
    'url-list': seed,
  })
}

// An object of a moto bucket as its owner reads it: signed (AWS signature 4) with the "testing"
// keys; `endpoint` is "host:port".
export async function ownerGet(endpoint, bucket, key) {
  const hmac = (k, v) => crypto.createHmac('sha256', k).update(v).digest()
  const sha = (v) => crypto.createHash('sha256').update(v).digest('hex')
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d+/, '')
  const day = stamp.slice(0, 8)
  const scope = `${day}/us-east-1/s3/aws4_request`
  const target = `/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`
  const signed = 'host;x-amz-content-sha256;x-amz-date'
  const canonical = ['GET', target, '', `host:${endpoint}`, 'x-amz-content-sha256:UNSIGNED-PAYLOAD', `x-amz-date:${stamp}`, '', signed, 'UNSIGNED-PAYLOAD'].join('\n')
  let k = hmac('AWS4testing', day)
  for (const part of ['us-east-1', 's3', 'aws4_request']) k = hmac(k, part)
  const signature = hmac(k, ['AWS4-HMAC-SHA256', stamp, scope, sha(canonical)].join('\n')).toString('hex')
  const res = await fetch(`http://${endpoint}${target}`, {
    headers: {
      'x-amz-content-sha256': 'UNSIGNED-PAYLOAD',
      'x-amz-date': stamp,
      Authorization: `AWS4-HMAC-SHA256 Credential=testing/${scope}, SignedHeaders=${signed}, Signature=${signature}`,
    },
  })
  return { status: res.status, body: Buffer.from(await res.arrayBuffer()) }
}

// The download-node stand-in program (DRAVO_NODE_STANDIN, else build/tests/node/dravo_node_standin):
// it serves the node protocol on a loopback port it announces, with an aria2c of its own.
export async function startNode({ token, work, version }) {
  const program = process.env.DRAVO_NODE_STANDIN || path.join(repoRoot, 'build/tests/node/dravo_node_standin')
  if (!fs.existsSync(program)) throw Object.assign(new Error(`the node stand-in is not built: ${program}`), { missing: true })
  fs.mkdirSync(work, { recursive: true })
  const args = ['--token', token, '--work', work]
  if (version) args.push('--version', version)
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  const started = announcedPort(child, /node-port (\d+)\n/, 'the node stand-in')
  const port = await started.port
  return { port, output: started.output, stop: () => stopChild(child) }
}
