// Starts what the browser tests talk to: the dravo binary in a fresh program folder on a free
// loopback port, the mail catcher, and Chromium through playwright-core.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import crypto from 'node:crypto'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { waitForAnnouncedPort, startMailCatcher } from './support.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
export const repoRoot = path.resolve(here, '../..')

const binary = path.resolve(process.env.DRAVO_BIN || path.join(repoRoot, 'build/dravo'))
export const shotsDir = path.resolve(process.env.DRAVO_E2E_SHOTS || path.join(repoRoot, 'build/e2e-screenshots'))
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium'

// `config`: more lines of conf/config.yaml (top-level sections such as "ldap:").
export async function startServer({ config = [] } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-'))
  const mail = await startMailCatcher()
  fs.mkdirSync(path.join(home, 'conf'), { recursive: true })
  // Registration open and mail going to the catcher; the server fills the rest.
  fs.writeFileSync(
    path.join(home, 'conf/config.yaml'),
    [
      'port: "0"',
      `passwordkey: "${crypto.randomBytes(20).toString('hex')}"`,
      'reguser: "1"',
      'smtp:',
      '  host: "127.0.0.1"',
      `  port: "${mail.port}"`,
      '  user: "noreply@dravo.test"',
      '  pass: "secret"',
      '  name: "Dravonet"',
      ...config,
      '',
    ].join('\n'),
  )
  if (!fs.existsSync(binary)) throw new Error(`server binary not found: ${binary} (set DRAVO_BIN)`)
  const logPath = path.join(home, 'server-output.log')
  const log = fs.openSync(logPath, 'a')
  const child = spawn(binary, [], {
    cwd: home,
    env: { ...process.env, DRAVO_HOME: home, PORT: '0', SMTP_PORT: String(mail.port) },
    stdio: ['ignore', log, log],
  })
  let exited = false
  child.on('exit', () => (exited = true))
  let port
  try {
    // Wide: a busy machine starts the server slowly; the wait ends early when it exits.
    port = await waitForAnnouncedPort(logPath, 120000, () => !exited)
  } catch (e) {
    // Never left running: a child of the test's process holds that process open.
    if (!exited) child.kill('SIGKILL')
    throw new Error(`${e.message}\n--- server output ---\n${fs.readFileSync(logPath, 'utf8').slice(-4000)}`)
  }
  return {
    home,
    port,
    mail,
    base: `http://127.0.0.1:${port}`,
    output: () => fs.readFileSync(logPath, 'utf8'),
    async stop() {
      if (!exited) {
        child.kill('SIGTERM')
        await new Promise((r) => {
          const t = setTimeout(() => {
            if (!exited) child.kill('SIGKILL')
            r()
          }, 5000)
          child.once('exit', () => {
            clearTimeout(t)
            r()
          })
        })
      }
      fs.closeSync(log)
      await mail.close()
      if (!process.env.DRAVO_E2E_KEEP) fs.rmSync(home, { recursive: true, force: true })
    },
  }
}

// The window's width: DRAVO_E2E_WIDTH runs the screens at another width (860 for the narrow layout).
export const windowWidth = Number(process.env.DRAVO_E2E_WIDTH) || 1280

// The window of a phone: 390 px wide, touch input, a mobile browser's layout.
export const PHONE = { width: 390, height: 844, touch: true }

// A failure of Chromium to start is a test failure, never a skip. `window` sets another size
// and, with `touch`, a phone's touch screen (see PHONE).
export async function startBrowser({ window = null } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: window ? { width: window.width, height: window.height } : { width: windowWidth, height: 860 },
    ...(window && window.touch ? { hasTouch: true, isMobile: true, deviceScaleFactor: 2 } : {}),
    locale: 'zh-CN',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    context,
    async stop() {
      await context.close()
      fs.rmSync(profile, { recursive: true, force: true })
    },
  }
}

// A long test file comes in parts that CTest runs side by side, each in a process of its own with
// its own server, browser and fixture data: DRAVO_E2E_PART names the part this process runs. A step
// names its part, or the parts whose later steps build on it; a step of no part (the set-up) runs in
// every part, and with no part asked for every step runs, in file order.
export const currentPart = process.env.DRAVO_E2E_PART || ''
export const inPart = (part) => !part || !currentPart || [].concat(part).includes(currentPart)

// The steps of one browser test run in order, and a failed step skips the rest: the failure is told
// with a screenshot (`shot(name)` writes it and gives its file), the page's address and the last
// replies seen. `page` is a getter, as the page is made in the test's before(). The file's defaults,
// each of which a step may set for itself: `timeout` (the step's time), `needs` (answers why the
// step cannot run here, which skips it, or nothing). `shotEach`: every step that passed leaves a
// picture under its name; `tell()`: more of the test's state for the failure's account.
export function stepsInOrder(it, { shot, page, replies = [], timeout, needs, shotEach = false, tell } = {}) {
  let failed = false
  function step(name, fn, { part = '', timeout: time = timeout, needs: need = needs } = {}) {
    if (!inPart(part)) return
    it(name, time ? { timeout: time } : {}, async (t) => {
      if (failed) return t.skip('an earlier step failed')
      const missing = need ? await need() : ''
      if (missing) return t.skip(missing)
      try {
        await fn()
        if (shotEach) await shot(name)
      } catch (e) {
        failed = true
        const file = await shot('failed-' + name)
        const more = tell ? tell() : ''
        console.log(`step "${name}" failed (screenshot: ${file}; page: ${page()?.url() ?? '-'})\nlast replies:\n  ${replies.join('\n  ')}${more ? '\n' + more : ''}`)
        throw e
      }
    })
  }
  return { step, failed: () => failed }
}

// What most screen tests do against the running server: a statement on its database, a call of
// the JSON interface with the page's session, signing in through the form, a row of the file list
// and the files screen with its listing in. `server` is read when a helper runs, so the helpers
// can be made before the server has started.
export function pageTools(server) {
  const sql = (statement) =>
    execFileSync('sqlite3', [path.join(server().home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  const token = (p) => p.evaluate(() => localStorage.getItem('token'))
  async function api(p, route, body = {}) {
    const res = await p.request.post(server().base + route, { data: body, headers: { Authorization: 'Bearer ' + (await token(p)) } })
    return { http: res.status(), ...(await res.json()) }
  }
  async function signIn(p, who) {
    await p.goto(server().base + '/login')
    await p.getByLabel('用户名 / 邮箱 / 手机号').fill(who.name)
    await p.getByLabel('密码', { exact: true }).fill(who.password)
    await p.getByRole('button', { name: '登录' }).click()
    await p.waitForURL(server().base + '/')
  }
  const row = (p, name) => p.locator(`[data-test="row-${name}"]`)
  async function openFiles(p, query = '') {
    await p.goto(server().base + '/files' + query)
    await p.locator('[data-test=files-count]', { hasText: '共' }).waitFor()
  }
  return { sql, token, api, signIn, row, openFiles }
}
