// The sign-in page on a slow link, run by hand: Chromium with its network throttled (400 ms, 1.5
// Mbit/s each way, an empty cache) opens /login of a fresh server until the sign-in form can be
// typed into; prints the bytes on the wire, the requests and the time, for the browser as it is
// (compressed forms accepted) and for one that accepts no encoding (the bytes as they were
// before the build compressed them). Rounds alternate; min/med/max of each. Asserts nothing.
//   node bench/http/firstpage.mjs [build-folder]   (needs the e2e packages: cp -a of
//   tests/e2e/node_modules, and /usr/bin/chromium or CHROMIUM)
// ROUNDS (5) changes the run; WATERFALL=1 also prints the first round's requests: when each was
// asked for and ended (milliseconds after the page was asked for), its bytes, and who asked.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import net from 'node:net'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '../../tests/e2e/package.json'))
const { chromium } = require('playwright-core')
const build = process.argv[2] || path.join(here, '../../build')
const rounds = Number(process.env.ROUNDS || 5)

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-firstpage-'))
const port = await freePort()
fs.mkdirSync(path.join(home, 'conf'))
fs.writeFileSync(path.join(home, 'conf/config.yaml'), `port: "${port}"\npasswordkey: firstpage-bench\n`)
const server = spawn(process.env.DRAVO || path.join(build, 'dravo'), [], {
  env: { ...process.env, DRAVO_HOME: home, DRAVO_LISTEN_HOST: '127.0.0.1' },
  stdio: 'ignore',
})
const base = `http://127.0.0.1:${port}`
for (let i = 0; i < 300; i++) {
  try {
    await fetch(base + '/api/confirminstall', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sqltype: 'sqlite', cachetype: 'memery', adminname: 'admin', adminpassword: 'x' }),
    })
    break
  } catch (e) {
    await new Promise((r) => setTimeout(r, 100))
  }
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking'],
})

// One cold load of the sign-in page: bytes on the wire, requests, and the time until the
// username field takes input.
async function load(plain) {
  const context = await browser.newContext({ locale: 'zh-CN' })
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 400,
    downloadThroughput: (1.5 * 1000 * 1000) / 8,
    uploadThroughput: (1.5 * 1000 * 1000) / 8,
  })
  if (plain) await cdp.send('Network.setExtraHTTPHeaders', { headers: { 'Accept-Encoding': 'identity' } })
  let bytes = 0
  let requests = 0
  const asked = new Map()
  let start = null
  cdp.on('Network.requestWillBeSent', (e) => {
    if (start === null) start = e.timestamp
    const by = e.initiator.url || (e.initiator.stack && e.initiator.stack.callFrames[0]?.url) || e.initiator.type
    asked.set(e.requestId, { url: e.request.url, at: e.timestamp, by })
  })
  cdp.on('Network.loadingFinished', (e) => {
    bytes += e.encodedDataLength
    requests++
    const r = asked.get(e.requestId)
    if (r) Object.assign(r, { end: e.timestamp, bytes: e.encodedDataLength })
  })
  const t0 = performance.now()
  await page.goto(base + '/login')
  await page.getByLabel('用户名 / 邮箱 / 手机号').waitFor({ state: 'visible', timeout: 120000 })
  await page.getByLabel('用户名 / 邮箱 / 手机号').fill('x')
  const seconds = (performance.now() - t0) / 1000
  await context.close()
  const short = (u) => String(u).replace(base, '').replace(/^\/assets\/assets\//, '')
  const waterfall = [...asked.values()].map(
    (r) => `  ${String(Math.round((r.at - start) * 1000)).padStart(5)} - ${r.end ? String(Math.round((r.end - start) * 1000)).padStart(5) : '    ?'} ms ${String(r.bytes ?? '?').padStart(7)} B  ${short(r.url).slice(0, 70)}  <- ${short(r.by).slice(0, 50)}`,
  )
  return { bytes, requests, seconds, waterfall }
}

const results = { compressed: [], plain: [] }
console.log(`load average before: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} cores, shared)`)
for (let r = 1; r <= rounds; r++) {
  for (const kind of ['compressed', 'plain']) {
    const x = await load(kind === 'plain')
    results[kind].push(x)
    console.log(`round ${r} ${kind}: ${x.bytes} bytes in ${x.requests} requests, usable after ${x.seconds.toFixed(2)} s`)
    if (process.env.WATERFALL && r === 1) console.log(x.waterfall.join('\n'))
  }
}
console.log(`load average after: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`)
const mmm = (v) => {
  const s = [...v].sort((a, b) => a - b)
  return `${s[0].toFixed(2)} / ${s[Math.floor(s.length / 2)].toFixed(2)} / ${s[s.length - 1].toFixed(2)}`
}
for (const kind of ['compressed', 'plain']) {
  const v = results[kind]
  console.log(`${kind}: ${mmm(v.map((x) => x.bytes / 1000))} KB on the wire, usable after ${mmm(v.map((x) => x.seconds))} s (min / med / max; goal <= 300 KB, <= 3 s)`)
}
await browser.close()
server.kill()
fs.rmSync(home, { recursive: true, force: true })
