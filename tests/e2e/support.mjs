// Helpers shared by the browser tests: one-time codes,
// reading the QR picture, a mail catcher, the application's messages, free ports, waiting for a
// port and moto.
import { spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import net from 'node:net'
import { PNG } from 'pngjs'
import jsQR from 'jsqr'

const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'

export function base32Encode(buf) {
  let bits = 0
  let value = 0
  let out = ''
  for (const byte of buf) {
    value = (value << 8) | byte
    bits += 8
    while (bits >= 5) {
      out += B32[(value >>> (bits - 5)) & 31]
      bits -= 5
    }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31]
  return out
}

export function base32Decode(text) {
  let bits = 0
  let value = 0
  const out = []
  for (const c of text) {
    const i = B32.indexOf(c)
    if (i < 0) throw new Error(`not base32: ${c}`)
    value = (value << 5) | i
    bits += 5
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255)
      bits -= 8
    }
  }
  return Buffer.from(out)
}

// RFC 6238 with HMAC-SHA1, 30-second steps and six digits.
export function totp(secret, at = Date.now()) {
  const counter = Buffer.alloc(8)
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)))
  const mac = crypto.createHmac('sha1', base32Decode(secret)).update(counter).digest()
  const off = mac[mac.length - 1] & 15
  const n = mac.readUInt32BE(off) & 0x7fffffff
  return String(n % 1000000).padStart(6, '0')
}

// A code for a new sign-in: never one of a time step already used (a server may
// accept each code once), and never one about to run out on the way.
const usedSteps = new Map()
export async function freshTotp(secret) {
  for (;;) {
    const now = Date.now()
    const step = Math.floor(now / 30000)
    const left = 30000 - (now % 30000)
    if (left >= 6000 && step > (usedSteps.get(secret) ?? -1)) {
      usedSteps.set(secret, step)
      return totp(secret, now)
    }
    await new Promise((r) => setTimeout(r, left + 300))
  }
}

// Reads the otpauth URI out of a "data:image/png;base64," QR picture. The picture
// has no quiet zone, so a white border is added before decoding.
export function decodeQrDataUrl(dataUrl) {
  const prefix = 'data:image/png;base64,'
  if (!dataUrl.startsWith(prefix)) throw new Error('QR picture is not a PNG data URL')
  const png = PNG.sync.read(Buffer.from(dataUrl.slice(prefix.length), 'base64'))
  const pad = 40
  const w = png.width + 2 * pad
  const h = png.height + 2 * pad
  const data = new Uint8ClampedArray(w * h * 4).fill(255)
  for (let y = 0; y < png.height; y++) {
    for (let x = 0; x < png.width; x++) {
      const s = (y * png.width + x) * 4
      const d = ((y + pad) * w + x + pad) * 4
      const a = png.data[s + 3] / 255
      for (let k = 0; k < 3; k++) data[d + k] = Math.round(png.data[s + k] * a + 255 * (1 - a))
    }
  }
  const found = jsQR(data, w, h)
  if (!found) throw new Error('QR picture could not be read')
  return found.data
}

export function secretFromUri(uri) {
  const u = new URL(uri)
  if (u.protocol !== 'otpauth:') throw new Error(`not an otpauth URI: ${uri}`)
  const secret = u.searchParams.get('secret')
  if (!secret) throw new Error(`no secret in ${uri}`)
  return secret
}

// The application's message `text` (a notice at the top of the page) shown by `p` after the
// step's action. Each wait takes the first notice with that text that no earlier wait took and
// marks it taken, in the page in one go, so a notice with the same text left from an earlier
// action (notices stay a few seconds) never stands for the next one. `exact`: the notice's whole
// text, otherwise a part of it.
export function toastOf(p, text, { exact = false } = {}) {
  return {
    async waitFor() {
      await p.waitForFunction(([want, whole]) => {
        for (const e of document.querySelectorAll('.ant-message-notice-content:not([data-test-taken])')) {
          const got = e.textContent.replace(/\s+/g, ' ').trim()
          if (whole ? got === want : got.includes(want)) {
            e.setAttribute('data-test-taken', '')
            return true
          }
        }
        return false
      }, [text, exact], { polling: 50 })
    },
  }
}

// Opens the tab titled `name` of the page `p` as a person does: by its title where the bar shows
// it whole, otherwise from the bar's "more" list, which holds the titles a narrow window leaves
// out. The choice is made with the bar at rest: its titles measured, no slide under way, and
// the title and the bar where they were a frame before.
export async function openTab(p, name) {
  const tab = p.locator('.ant-tabs-tab', { hasText: name })
  await p.evaluate(() => delete window.__tabAt)
  const way = await p.waitForFunction((want) => {
    const t = [...document.querySelectorAll('.ant-tabs-tab')].find((e) => e.textContent.includes(want))
    const list = t && t.closest('.ant-tabs-nav-list')
    if (!list) return false
    const target = new DOMMatrix(list.style.transform || 'none')
    const now = new DOMMatrix(getComputedStyle(list).transform)
    if (Math.abs(target.m41 - now.m41) > 0.5 || Math.abs(target.m42 - now.m42) > 0.5) return false
    const wrap = t.closest('.ant-tabs-nav-wrap').getBoundingClientRect()
    const r = t.getBoundingClientRect()
    const at = [wrap.left, wrap.right, r.left, r.right].join()
    const moved = window.__tabAt !== at
    window.__tabAt = at
    if (moved) return false
    if (r.left >= wrap.left - 0.5 && r.right <= wrap.right + 0.5) return 'tab'
    return t.closest('.ant-tabs-nav').querySelector('.ant-tabs-nav-operations:not(.ant-tabs-nav-operations-hidden) .ant-tabs-nav-more') ? 'more' : false
  }, name, { polling: 'raf' }).then((h) => h.jsonValue())
  if (way === 'tab') {
    await tab.click()
  } else {
    await p.locator('.ant-tabs-nav', { has: tab }).locator('.ant-tabs-nav-more').hover()
    await p.locator('.ant-tabs-dropdown:visible .ant-tabs-dropdown-menu-item', { hasText: name }).click()
  }
  await p.locator('.ant-tabs-tab-active', { hasText: name }).waitFor()
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

// The port a server announced in its output ("系统启动成功,监听端口:<port>", written once it
// listens): servers bind port 0, so no other test can take their port between pick and bind.
export async function waitForAnnouncedPort(logPath, timeoutMs, isAlive = () => true) {
  const end = Date.now() + timeoutMs
  while (Date.now() < end) {
    const m = /系统启动成功,监听端口:(\d+)\D/.exec(fs.readFileSync(logPath, 'utf8'))
    if (m) return Number(m[1])
    if (!isAlive()) throw new Error('server exited before it listened')
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`no listening port announced after ${timeoutMs} ms`)
}

export async function waitForPort(port, timeoutMs, isAlive = () => true) {
  const end = Date.now() + timeoutMs
  while (Date.now() < end) {
    if (!isAlive()) throw new Error('server exited before it listened')
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1')
      s.once('connect', () => {
        s.destroy()
        resolve(true)
      })
      s.once('error', () => resolve(false))
    })
    if (ok) return
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`nothing listens on 127.0.0.1:${port} after ${timeoutMs} ms`)
}

// A small SMTP server on loopback that accepts every mail (plain text, AUTH PLAIN
// or LOGIN without checking) and keeps it.
export function startMailCatcher() {
  const mails = []
  const waiters = []
  const server = net.createServer((sock) => {
    let buf = ''
    let inData = false
    let data = []
    let authStep = null
    let to = []
    const reply = (line) => sock.write(line + '\r\n')
    reply('220 mail.test ESMTP')
    sock.on('data', (chunk) => {
      buf += chunk.toString('utf8')
      let i
      while ((i = buf.indexOf('\r\n')) >= 0) {
        const line = buf.slice(0, i)
        buf = buf.slice(i + 2)
        if (inData) {
          if (line === '.') {
            inData = false
            const mail = { to, raw: data.join('\n') }
            mails.push(mail)
            for (const w of waiters.splice(0)) w()
            data = []
            reply('250 OK queued')
          } else data.push(line.startsWith('..') ? line.slice(1) : line)
          continue
        }
        if (authStep === 'user') {
          authStep = 'pass'
          reply('334 UGFzc3dvcmQ6')
          continue
        }
        if (authStep === 'pass') {
          authStep = null
          reply('235 2.7.0 Authentication successful')
          continue
        }
        const cmd = line.slice(0, 4).toUpperCase()
        if (cmd === 'EHLO') sock.write('250-mail.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n')
        else if (cmd === 'HELO') reply('250 mail.test')
        else if (cmd === 'AUTH') {
          const parts = line.split(' ')
          if ((parts[1] || '').toUpperCase() === 'LOGIN') {
            if (parts[2]) {
              authStep = 'pass'
              reply('334 UGFzc3dvcmQ6')
            } else {
              authStep = 'user'
              reply('334 VXNlcm5hbWU6')
            }
          } else if (parts[2]) reply('235 2.7.0 Authentication successful')
          else {
            authStep = 'pass'
            reply('334 ')
          }
        } else if (cmd === 'MAIL') {
          to = []
          reply('250 OK')
        } else if (cmd === 'RCPT') {
          const m = line.match(/<([^>]*)>/)
          to.push(m ? m[1] : line)
          reply('250 OK')
        } else if (cmd === 'DATA') {
          inData = true
          reply('354 End data with <CR><LF>.<CR><LF>')
        } else if (cmd === 'QUIT') {
          reply('221 Bye')
          sock.end()
        } else if (cmd === 'RSET' || cmd === 'NOOP') reply('250 OK')
        else reply('502 Command not implemented')
      }
    })
    sock.on('error', () => {})
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        mails,
        // The six-digit code of the newest mail to the address, waiting for it.
        async codeFor(address, after = 0, timeoutMs = 15000) {
          const end = Date.now() + timeoutMs
          for (;;) {
            const list = mails.slice(after).filter((m) => m.to.includes(address))
            const last = list[list.length - 1]
            if (last) {
              const text = decodeMail(last.raw)
              const m = text.match(/验证码[^0-9]{0,20}(\d{6})(?!\d)/) || text.match(/(?<![\d#])(\d{6})(?![\d])/)
              if (m) return m[1]
            }
            if (Date.now() > end) throw new Error(`no code mailed to ${address}`)
            await new Promise((r) => {
              waiters.push(r)
              setTimeout(r, 200)
            })
          }
        },
        close: () => new Promise((r) => server.close(() => r())),
      })
    })
  })
}

// Undoes the transfer encodings a mailer may use for the body.
function decodeMail(raw) {
  const texts = [raw]
  for (const m of raw.matchAll(/^([A-Za-z0-9+/=\r\n]{16,})$/gm)) {
    try {
      texts.push(Buffer.from(m[1].replace(/\s+/g, ''), 'base64').toString('utf8'))
    } catch (e) {
      // not base64
    }
  }
  texts.push(raw.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))))
  return texts.join('\n')
}

// The port a child peer announces in its output (the first group of `pattern`). The wait ends
// when the port comes or the child exits, the window is wide because a busy machine starts a
// peer slowly, and a child that fails to start is killed, so that it never holds the test's
// process open. The error of a program that is not there has `missing` set (tests skip what
// needs it; any other failure fails them).
export function announcedPort(child, pattern, what, timeoutMs = 120000) {
  let out = ''
  const port = new Promise((resolve, reject) => {
    const fail = (e) => {
      clearTimeout(timer)
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
      reject(e)
    }
    const timer = setTimeout(() => fail(new Error(`${what} did not listen within ${timeoutMs / 1000} s:\n${out}`)), timeoutMs)
    const read = (chunk) => {
      out += chunk
      const m = pattern.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve(Number(m[1]))
      }
    }
    child.stdout.on('data', read)
    child.stderr.on('data', read)
    child.once('error', (e) => fail(e.code === 'ENOENT' ? Object.assign(new Error(`${what} is not installed`), { missing: true }) : e))
    child.once('exit', (code) => fail(new Error(`${what} exited (${code}):\n${out}`)))
  })
  return { port, output: () => out }
}

// moto_server on a port of its own choosing; the port is read from its banner.
export async function startMoto() {
  const child = spawn('moto_server', ['-H', '127.0.0.1', '-p', '0'], { stdio: ['ignore', 'pipe', 'pipe'] })
  const port = await announcedPort(child, /Running on http:\/\/127\.0\.0\.1:(\d+)/, 'moto_server').port
  return {
    endpoint: `127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise((r) => {
        if (child.exitCode !== null) return r()
        child.once('exit', r)
        child.kill('SIGTERM')
      }),
  }
}
