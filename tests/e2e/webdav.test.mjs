// The WebDAV account screen against the real server: an account made in the browser over a
// folder picked in the drive shows its password once, rclone lists that folder with it, the
// listing never shows the password again, and a deleted account no longer signs in.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir } from './harness.mjs'
import { toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }

describe('WebDAV accounts (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let work
  const pageErrors = []

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-dav-'))
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(30000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
  })

  after(async () => {
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (work) fs.rmSync(work, { recursive: true, force: true })
  })

  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    await page.screenshot({ path: path.join(shotsDir, name + '.png') }).catch(() => {})
  }
  const toast = (text) => toastOf(page, text, { exact: true })
  const row = (name) => page.locator(`[data-test="row-${name}"]`)
  // rclone against the server's WebDAV with the account's password; the output, or the failure.
  function rclone(password, ...args) {
    const obscured = execFileSync('rclone', ['obscure', password], { encoding: 'utf8' }).trim()
    const conf = path.join(work, 'rclone.conf')
    fs.writeFileSync(conf, `[dav]\ntype = webdav\nurl = ${server.base}/webdav/\nvendor = other\nuser = ${ADMIN.name}\npass = ${obscured}\n`)
    return execFileSync('rclone', ['--config', conf, '--retries', '1', '--low-level-retries', '1', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
  }

  it('an account made in the browser lists its folder through rclone', { timeout: 300000 }, async () => {
    try {
      const install = await page.request.post(server.base + '/api/confirminstall', {
        data: {
          domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
          cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
        },
      })
      assert.equal((await install.json()).status, 1)
      await page.goto(server.base + '/login')
      await page.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
      await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
      await page.getByRole('button', { name: '登录' }).click()
      await page.waitForURL(server.base + '/')
      // A folder with one file, and a file beside it that the account must not show.
      await page.locator('.frame-menu').getByText('我的文件', { exact: true }).click()
      await page.waitForURL(/\/files\?drive=1/)
      for (const [kind, name] of [['new-folder', 'docs'], ['new-file', 'outside.txt']]) {
        await page.locator(`[data-test=${kind}]`).click()
        await page.locator('[data-test=name-input]').fill(name)
        await page.locator('.ant-modal:visible').last().getByRole('button', { name: /^确\s*定$/ }).click()
        await row(name).waitFor()
      }
      await row('docs').locator('.files-name').click()
      await page.waitForURL(/folder=/)
      await page.locator('[data-test=new-file]').click()
      await page.locator('[data-test=name-input]').fill('inside.txt')
      await page.locator('.ant-modal:visible').last().getByRole('button', { name: /^确\s*定$/ }).click()
      await row('inside.txt').waitFor()

      await page.locator('[data-test=user-menu]').hover()
      await page.locator('[data-test=menu-webdav]').click()
      await page.waitForURL(/\/davaccounts$/)
      await page.locator('[data-test=dav-mount]', { hasText: `${server.base}/webdav/` }).waitFor()
      await page.locator('[data-test=dav-add]').click()
      await page.locator('[data-test=dav-name]').fill('文档挂载')
      await page.locator('[data-test=dav-pick]').click()
      const picker = page.locator('.ant-modal', { hasText: '选择挂载目录' })
      await picker.locator('.ant-tree-title', { hasText: 'docs' }).click()
      await picker.getByRole('button', { name: /^确\s*定$/ }).click()
      await page.locator('[data-test=dav-folder]', { hasText: '/docs' }).waitFor()
      await page.locator('.ant-modal:visible', { hasText: '添加 WebDAV 账号' }).getByRole('button', { name: /^确\s*定$/ }).click()
      await toast('添加成功').waitFor()
      const password = (await page.locator('[data-test=dav-password]').textContent()).trim()
      assert.match(password, /^[0-9A-Za-z]{16}$/)
      await shot('webdav-password-once')
      await page.locator('.ant-modal-wrap:visible', { hasText: '密码只显示这一次' }).locator('.ant-modal-close').click()
      await page.locator('[data-test="dav-文档挂载"]').waitFor()
      await shot('webdav-accounts')

      assert.deepEqual(rclone(password, 'lsf', 'dav:').trim().split('\n'), ['inside.txt'])
      // Neither the screen nor the listing reply carries the password again.
      assert.equal(await page.getByText(password).count(), 0)
      const token = await page.evaluate(() => localStorage.getItem('token'))
      const listed = await (await page.request.post(server.base + '/api/file/getwebdavlist', { data: {}, headers: { Authorization: 'Bearer ' + token } })).json()
      assert.equal(listed.data.length, 1)
      assert.equal(listed.data[0].password, '')

      await page.locator('[data-test="dav-delete-文档挂载"]').click()
      await page.locator('.ant-popover:visible').getByRole('button', { name: /^删\s*除$/ }).click()
      await toast('删除成功').waitFor()
      await page.locator('[data-test="dav-文档挂载"]').waitFor({ state: 'detached' })
      assert.throws(() => rclone(password, 'lsf', 'dav:'))

      await page.setViewportSize({ width: 390, height: 844 })
      await shot('webdav-phone')
      await page.setViewportSize({ width: 1280, height: 860 })
      assert.deepEqual(pageErrors, [])
    } catch (e) {
      await shot('webdav-failed')
      console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
      throw e
    }
  })
})
