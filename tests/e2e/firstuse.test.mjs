// A fresh install as its administrator meets it, against the real server: the dashboard says where
// the features a fresh install keeps off are switched on and shows its counters as live values;
// the daemon test names the missing setting; a picture dropped before any hosting configuration
// is refused with the way to the settings; the partner page opened by hand says what it is for;
// a new WebDAV account's dialog gives address, user name and password to copy; and the share
// dialog fits an 860-pixel window.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, useMock, stepsInOrder } from './harness.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
// The smallest PNG: one transparent pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64')

describe('a fresh install, first look (dravo binary)', { concurrency: false, skip: useMock && 'the stand-in server has no administration routes' }, () => {
  let server
  let browser
  let page
  const pageErrors = []
  const replies = []

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base })
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
    page.on('response', (r) => replies.push(`${r.status()} ${new URL(r.url()).pathname}`) > 20 && replies.shift())
  })

  after(async () => {
    if (steps.failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
  })

  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file }).catch(() => {})
    return file
  }
  const steps = stepsInOrder(it, { shot, page: () => page, replies })
  const step = steps.step

  async function api(route, data = {}) {
    const token = await page.evaluate(() => localStorage.getItem('token'))
    const res = await page.request.post(server.base + route, { headers: { Authorization: 'Bearer ' + token }, data })
    return res.json()
  }
  const activeTab = () => page.locator('.ant-tabs-tab-active').first()

  step('the administrator installs and signs in', async () => {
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
  })

  step('the dashboard says where chat, the assistant, offline downloads and hosting are switched on', async () => {
    const card = page.locator('[data-test=dashboard-features]')
    await card.waitFor()
    const state = async (key) => (await card.locator(`[data-test=feature-${key}]`).getAttribute('data-on')) === '1'
    assert.deepEqual(
      { chat: await state('chat'), assistant: await state('assistant'), downloads: await state('downloads'), hosting: await state('hosting') },
      { chat: false, assistant: false, downloads: false, hosting: true },
    )
    await shot('dashboard-features')
    // Each link opens the place of its switch.
    for (const [key, url, tab, label] of [
      ['chat', /\/setting\/set\?tab=custom$/, '站点设置', '启用聊天'],
      ['downloads', /\/setting\/set\?tab=aria2$/, '离线下载', 'RPC 地址'],
      ['assistant', /\/setting\/llm$/, null, null],
      ['hosting', /\/setting\/auth$/, null, null],
    ]) {
      await page.goto(server.base + '/')
      await card.locator(`[data-test=feature-link-${key}]`).click()
      await page.waitForURL(url)
      if (tab) {
        await activeTab().filter({ hasText: tab }).waitFor()
        await page.locator('.ant-tabs-tabpane-active').getByText(label, { exact: true }).waitFor()
      }
    }
    // Switched on, chat reads as on; the card goes once every feature is on.
    const cfg = (await api('/api/set/setting')).data
    const d = cfg.domain || {}
    const saved = await api('/api/set/savesetting', {
      leixing: 'custom',
      params: {
        domain_title: d.title || '', domain_url: d.url || '', domain_keywords: d.keywords || '', domain_description: d.description || '',
        domain_icp: d.icp || '', timecycle: cfg.timecycle || '', reguser: cfg.reguser || '0', office_view_type: cfg.office?.view_type || '',
        office_view_url: cfg.office?.view_url || '', office_view_token: '', tmppath: cfg.tmppath || '', thumbpath: cfg.thumbpath || '',
        librarypath: cfg.librarypath || '', backgroundpath: cfg.backgroundpath || '', chatenable: true, chattype: 0,
      },
    })
    assert.equal(saved.status, 1)
    await page.goto(server.base + '/')
    await card.locator('[data-test=feature-chat][data-on="1"]').waitFor()
  })

  step('the dashboard counters read as live values, not as disabled ones', async () => {
    await page.goto(server.base + '/')
    const counts = page.locator('[data-test=dashboard-counts]')
    await counts.locator('.ant-statistic').first().waitFor()
    const looks = await counts.locator('.ant-card').evaluateAll((cards) =>
      cards.map((c) => {
        const alpha = (color) => {
          const m = /rgba?\(([^)]+)\)/.exec(color)
          const parts = m ? m[1].split(',').map(Number) : []
          return parts.length === 4 ? parts[3] : 1
        }
        const title = getComputedStyle(c.querySelector('.ant-statistic-title'))
        const value = getComputedStyle(c.querySelector('.ant-statistic-content'))
        return { title: alpha(title.color), value: alpha(value.color), weight: Number(value.fontWeight), icon: !!c.querySelector('.anticon') }
      }),
    )
    assert.equal(looks.length, 6)
    for (const l of looks) {
      assert.ok(l.title >= 0.65, `title alpha ${l.title}`)
      assert.ok(l.value >= 0.85 && l.weight >= 600, `value ${JSON.stringify(l)}`)
      assert.ok(l.icon, 'each counter has its kind\'s icon')
    }
    await counts.screenshot({ path: path.join(shotsDir, 'dashboard-counters.png') })
  })

  step('the daemon test before any aria2 setting names the missing setting and links to it', async () => {
    await page.goto(server.base + '/downloads')
    await page.getByText('暂无下载').waitFor()
    await page.locator('[data-test=download-test]').click()
    const failed = page.locator('[data-test=download-test-failed]')
    await failed.waitFor()
    assert.match(await failed.textContent(), /RPC 地址/)
    assert.doesNotMatch(await failed.textContent(), /无法初始化连接/)
    await shot('download-test-missing-setting')
    await failed.locator('[data-test=download-test-settings]').click()
    await page.waitForURL(/\/setting\/set\?tab=aria2$/)
    await activeTab().filter({ hasText: '离线下载' }).waitFor()
  })

  step('a picture dropped before any hosting configuration is refused with a link to 图床设置', async () => {
    await page.goto(server.base + '/hosting')
    await page.locator('[data-test=hosting-current]', { hasText: '还没有默认图床' }).waitFor()
    const uploads = []
    page.on('request', (r) => /upload|create|tuchuang\/(?!gettuchuanglist)/.test(r.url()) && uploads.push(r.url()))
    await page.locator('[data-test=hosting-drop]').evaluate((el, bytes) => {
      const data = new DataTransfer()
      data.items.add(new File([new Uint8Array(bytes)], 'dot.png', { type: 'image/png' }))
      el.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }))
    }, [...PIXEL])
    const refused = page.locator('[data-test=hosting-refused]')
    await refused.waitFor()
    assert.match(await refused.textContent(), /没有上传/)
    assert.deepEqual(uploads, [])
    await shot('hosting-refused')
    await refused.locator('[data-test=hosting-refused-link]').click()
    await activeTab().filter({ hasText: '图床设置' }).waitFor()
  })

  step('the partner page opened by hand says what it is for and where it opens from', async () => {
    await page.goto(server.base + '/thirdapp')
    const note = page.locator('[data-test=thirdapp-missing]')
    await note.waitFor()
    const text = await note.textContent()
    assert.match(text, /从合作方的应用中打开/)
    assert.doesNotMatch(text, /404|页面不存在/)
    await shot('thirdapp-by-hand')
  })

  step('a new WebDAV account shows address, login name and password, each with a copy button', async () => {
    // The address /webdav belongs to the WebDAV server itself: the screen opens from the user menu.
    await page.goto(server.base + '/')
    await page.locator('[data-test=user-menu]').hover()
    await page.locator('[data-test=menu-webdav]').click()
    await page.waitForURL(/\/webdav$/)
    await page.locator('[data-test=dav-add]').click()
    await page.locator('[data-test=dav-name]').fill('相机备份')
    await page.locator('.ant-modal:visible').getByRole('button', { name: /^确\s*定$/ }).click()
    const made = page.locator('[data-test=dav-made]')
    await page.locator('[data-test=dav-password]').waitFor()
    const want = { address: `${server.base}/webdav/`, user: ADMIN.name }
    assert.equal((await page.locator('[data-test=dav-address]').textContent()).trim(), want.address)
    assert.equal((await page.locator('[data-test=dav-user]').textContent()).trim(), want.user)
    const password = (await page.locator('[data-test=dav-password]').textContent()).trim()
    assert.ok(password.length >= 8)
    await shot('webdav-made')
    for (const [key, value] of [['address', want.address], ['user', want.user], ['password', password]]) {
      await page.locator(`[data-test=dav-copy-${key}]`).click()
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), value, key)
    }
    void made
    // The three lines sign a client in.
    const res = await fetch(want.address, { method: 'PROPFIND', headers: { Depth: '0', Authorization: 'Basic ' + Buffer.from(`${want.user}:${password}`).toString('base64') } })
    assert.equal(res.status, 207)
  })

  step('the share dialog with every choice open fits an 860-pixel window', async () => {
    assert.equal((await api('/api/file/addnewfile', { name: 'plan.txt', p_file_id: 'root', driveid: '1' })).status, 1)
    await page.goto(server.base + '/files?drive=1')
    const row = page.locator('[data-test="row-plan.txt"]')
    await row.waitFor()
    await row.locator('.ant-checkbox-input').check()
    await page.locator('[data-test=act-share]').click()
    const dialog = page.locator('.ant-modal', { has: page.locator('[data-test=share-save]') })
    await dialog.locator('[data-test=share-save]').waitFor()
    // Saved, it shows the link below the form; then both pickers are opened.
    await dialog.locator('[data-test=share-save]').click()
    await dialog.locator('[data-test=share-passcode]').waitFor()
    await dialog.locator('[data-test=share-useuser]').click()
    await dialog.locator('.ant-form-item', { hasText: '分享给用户组' }).locator('.ant-switch').click()
    await dialog.locator('[data-test=share-users]').waitFor()
    await page.waitForFunction(() => !document.querySelector('.ant-zoom-appear, .ant-zoom-enter'))
    const box = await dialog.locator('.ant-modal-content').boundingBox()
    const height = await page.evaluate(() => window.innerHeight)
    assert.equal(height, 860)
    assert.ok(box.y >= 0 && box.y + box.height <= height, `the dialog spans ${box.y}..${box.y + box.height} of ${height}`)
    // What does not fit scrolls inside the dialog: its last part can be brought into view.
    await dialog.locator('.share-copy').scrollIntoViewIfNeeded()
    const copy = await dialog.locator('.share-copy').boundingBox()
    assert.ok(copy.y + copy.height <= height)
    await shot('share-dialog-860')
    assert.deepEqual(pageErrors, [])
  })
})
