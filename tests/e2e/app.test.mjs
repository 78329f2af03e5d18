// The browser application against a fresh server: installation, sign-in with the
// side menu and the websocket, registration with a mailed code, two-step codes,
// password change and sign-out, all through the pages as a person would.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, inPart, stepsInOrder } from './harness.mjs'
import { PNG } from 'pngjs'
import { decodeQrDataUrl, secretFromUri, freshTotp, toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const ALICE = { name: 'alice', email: 'alice@dravo.test', password: 'Alice#pass1', newPassword: 'Alice#pass2' }

describe('browser application (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let secret = ''
  const pageErrors = []
  const replies = []

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(15000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
    // The last JSON replies, shown when a step fails.
    page.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      const body = await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()} ${body.slice(0, 300)}`)
      if (replies.length > 8) replies.shift()
    })
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
  })

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, replies, shotEach: process.env.DRAVO_E2E_SHOT_EVERY === '1' })

  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }

  const toast = (text) => toastOf(page, text)

  async function signIn(name, password) {
    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(name)
    await page.getByLabel('密码', { exact: true }).fill(password)
    await page.getByRole('button', { name: '登录' }).click()
  }

  async function signOut() {
    await page.locator('[data-test=user-menu]').hover()
    await page.locator('[data-test=logout]').click()
    await page.waitForURL('**/login')
  }

  async function typeCode(code) {
    await page.locator('.code-box').first().click()
    await page.keyboard.type(code)
  }

  step('a fresh server shows the installation page and installs', async () => {
    await page.goto(server.base + '/')
    await page.waitForURL('**/install')
    await page.getByLabel('站点名称').fill('测试网盘')
    await page.getByLabel('管理员用户名').fill(ADMIN.name)
    await page.getByLabel('管理员密码').fill(ADMIN.password)
    await page.getByLabel('确认密码').fill(ADMIN.password)
    await page.getByRole('button', { name: '开始安装' }).click()
    await toast('初始化成功').waitFor()
    await page.waitForURL(/\/login\?username=admin$/)
    assert.equal(await page.getByLabel('用户名 / 邮箱 / 手机号').inputValue(), ADMIN.name)
  })

  step('a wrong password shows the server message', async () => {
    await signIn(ADMIN.name, 'not-the-password')
    await toast('密码错误').waitFor()
    assert.match(page.url(), /\/login/)
  }, { part: 'menu' })

  step('the administrator signs in and sees the menu and a live websocket', async () => {
    await signIn(ADMIN.name, ADMIN.password)
    await page.waitForURL(server.base + '/')
    const menu = page.locator('.frame-menu')
    for (const title of ['首页', '个人中心', '设备管理', '用户管理', '存储空间', '基本设置', '权限设置', '存储策略']) {
      await menu.getByText(title, { exact: true }).waitFor()
    }
    await page.locator('[data-test=dashboard-counts]').waitFor()
    const socketTag = page.locator('[data-test=socket-state]')
    await socketTag.getByText('已连接').waitFor({ timeout: 10000 })
    // Pings every 3 s keep the connection open; a missed pong would close it.
    await page.waitForTimeout(8000)
    assert.equal((await socketTag.textContent()).trim(), '已连接')
    await menu.getByText('用户管理', { exact: true }).click()
    await page.waitForURL('**/setting/user')
    await page.locator('[data-test=user-table]').waitFor()
    await signOut()
  }, { part: 'menu' })

  step('a new person registers with a mailed code and is signed in', async () => {
    await page.getByRole('link', { name: '注册账号' }).click()
    await page.waitForURL('**/register')
    await page.getByLabel('用户名', { exact: true }).fill(ALICE.name)
    await page.getByLabel('邮箱', { exact: true }).fill(ALICE.email)
    const seen = server.mail.mails.length
    await page.getByRole('button', { name: '发送验证码' }).click()
    await toast('验证码发送成功').waitFor()
    await page.getByRole('button', { name: /秒后重发/ }).waitFor()
    const code = await server.mail.codeFor(ALICE.email, seen)
    await page.getByPlaceholder('6位验证码').fill(code)
    await page.getByLabel('密码', { exact: true }).fill(ALICE.password)
    await page.getByLabel('确认密码').fill(ALICE.password)
    await page.getByRole('button', { name: '注册' }).click()
    await page.waitForURL(server.base + '/')
    await page.getByText(`你好，${ALICE.name}`).waitFor()
  }, { part: ['menu', 'twostep', 'password'] })

  step('a new avatar is cropped, uploaded and shown', async () => {
    await page.locator('.frame-menu').getByText('个人中心', { exact: true }).click()
    await page.waitForURL('**/profile')
    const png = new PNG({ width: 64, height: 40 })
    png.data.fill(200)
    await page.locator('[data-test=avatar-input]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: PNG.sync.write(png) })
    await toast('上传成功').waitFor()
    const src = await page.locator('[data-test=user-menu] img').getAttribute('src')
    assert.match(src, /^\/avatar\//)
    const res = await page.request.get(server.base + src)
    assert.equal(res.status(), 200)
    const shown = PNG.sync.read(await res.body())
    assert.deepEqual([shown.width, shown.height], [500, 500])
  }, { part: 'menu' })

  step('two-step sign-in is switched on from the QR picture', async () => {
    // From the profile page (where the avatar step leaves the menu part).
    await page.locator('.frame-menu').getByText('个人中心', { exact: true }).click()
    await page.waitForURL('**/profile')
    await page.getByRole('button', { name: '开启二步验证' }).click()
    const img = page.locator('[data-test=twofa-qrcode]')
    await img.waitFor()
    secret = secretFromUri(decodeQrDataUrl(await img.getAttribute('src')))
    assert.match(secret, /^[A-Z2-7]{32}$/)
    await typeCode(await freshTotp(secret))
    await page.locator('[data-test=twofa-confirm]').click()
    await toast('验证成功').waitFor()
    await page.locator('[data-test=twofa-state]').getByText('已开启').waitFor()
  }, { part: ['twostep', 'password'] })

  step('signing in again asks for the code and accepts it', async () => {
    await signOut()
    await signIn(ALICE.name, ALICE.password)
    await page.getByText('请输入身份验证器应用中显示的6位验证码').waitFor()
    await typeCode(await freshTotp(secret))
    await page.waitForURL(server.base + '/')
    await page.getByText(`你好，${ALICE.name}`).waitFor()
  }, { part: 'twostep' })

  step('the device list shows this browser', async () => {
    await page.locator('.frame-menu').getByText('设备管理', { exact: true }).click()
    await page.waitForURL('**/devices')
    const row = page.locator('[data-test=device-table] tbody tr', { hasText: '当前设备' })
    await row.waitFor()
    assert.match(await row.textContent(), /网页/)
  }, { part: 'twostep' })

  step('the password is changed with a mailed code', async () => {
    await page.locator('.frame-menu').getByText('个人中心', { exact: true }).click()
    await page.waitForURL('**/profile')
    const seen = server.mail.mails.length
    await page.getByRole('button', { name: '发送验证码' }).click()
    await toast('验证码发送成功').waitFor()
    const code = await server.mail.codeFor(ALICE.email, seen)
    await page.getByPlaceholder('6位验证码').fill(code)
    await page.getByLabel('新密码', { exact: true }).fill(ALICE.newPassword)
    await page.getByLabel('确认新密码').fill('something else')
    await page.getByRole('button', { name: '修改密码' }).click()
    await toast('密码输入不一致').waitFor()
    await page.getByLabel('确认新密码').fill(ALICE.newPassword)
    await page.getByRole('button', { name: '修改密码' }).click()
    await toast('修改密码成功').waitFor()
  }, { part: 'password' })

  step('the old password no longer works, the new one does, and sign-out ends the session', async () => {
    await signOut()
    // The code is asked for before the password is tested: the old password meets the code
    // prompt, and is refused once a right code comes with it.
    await signIn(ALICE.name, ALICE.password)
    await page.getByText('请输入身份验证器应用中显示的6位验证码').waitFor()
    await typeCode(await freshTotp(secret))
    await toast('密码错误').waitFor()
    await page.goto(server.base + '/login')
    await signIn(ALICE.name, ALICE.newPassword)
    await page.getByText('请输入身份验证器应用中显示的6位验证码').waitFor()
    await typeCode(await freshTotp(secret))
    await page.waitForURL(server.base + '/')
    const copied = await page.evaluate(() => localStorage.getItem('token') || sessionStorage.getItem('token'))
    assert.ok(copied)
    await signOut()
    // The token is gone: a protected page sends the person back to sign-in.
    await page.goto(server.base + '/profile')
    await page.waitForURL(/\/login/)
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null)
    // Signing out ended the token on the server too: a copy of it is refused.
    const reply = await fetch(server.base + '/api/device/getdevicelist', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + copied, 'Content-Type': 'application/json' },
      body: '{}',
    })
    assert.equal(reply.status, 401)
  }, { part: 'password' })

  step('removing this browser from the device list signs it out', async () => {
    await signIn(ALICE.name, ALICE.newPassword)
    await page.getByText('请输入身份验证器应用中显示的6位验证码').waitFor()
    await typeCode(await freshTotp(secret))
    // The sign-in returns to the page that asked for it.
    await page.waitForURL(server.base + '/profile')
    await page.locator('.frame-menu').getByText('设备管理', { exact: true }).click()
    const row = page.locator('[data-test=device-table] tbody tr', { hasText: '当前设备' })
    await row.getByRole('button', { name: '删除' }).click()
    await page.locator('.ant-popover').getByRole('button', { name: '删除' }).click()
    await toast('删除成功').waitFor()
    await page.waitForURL(/\/login/)
    // The server no longer accepts the old token either.
    await page.goto(server.base + '/devices')
    await page.waitForURL(/\/login/)
    assert.deepEqual(pageErrors, [])
  }, { part: 'password' })

  step('the pages raised no errors', async () => {
    assert.deepEqual(pageErrors, [])
  })
})
