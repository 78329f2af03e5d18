// Starts what the browser tests talk to: the dravo binary (or the stand-in server)
// in a fresh program folder on a free loopback port, the mail catcher, and
// Chromium through playwright-core.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import crypto from 'node:crypto'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { waitForAnnouncedPort, startMailCatcher } from './support.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
export const repoRoot = path.resolve(here, '../..')

export const useMock = process.env.DRAVO_E2E_MOCK === '1'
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
  let cmd
  let args
  if (useMock) {
    cmd = process.execPath
    args = [path.join(here, 'mock-server.mjs')]
  } else {
    if (!fs.existsSync(binary)) throw new Error(`server binary not found: ${binary} (set DRAVO_BIN)`)
    cmd = binary
    args = []
  }
  const logPath = path.join(home, 'server-output.log')
  const log = fs.openSync(logPath, 'a')
  const child = spawn(cmd, args, {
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

// A failure of Chromium to start is a test failure, never a skip.
export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    // DRAVO_E2E_WIDTH runs the screens at another window width (860 for the narrow layout).
    viewport: { width: Number(process.env.DRAVO_E2E_WIDTH) || 1280, height: 860 },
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
// with a screenshot (`shot(name)` gives its file), the page's address and the last replies seen.
// `page` is a getter, as the page is made in the test's before().
export function stepsInOrder(it, { shot, page, replies }) {
  let failed = false
  function step(name, fn, { part = '' } = {}) {
    if (!inPart(part)) return
    it(name, async (t) => {
      if (failed) return t.skip('an earlier step failed')
      try {
        await fn()
      } catch (e) {
        failed = true
        const file = await shot('failed-' + name)
        console.log(`step "${name}" failed (screenshot: ${file}; page: ${page().url()})\nlast replies:\n  ${replies.join('\n  ')}`)
        throw e
      }
    })
  }
  return { step, failed: () => failed }
}
