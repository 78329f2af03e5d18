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
import { startServer, startBrowser, shotsDir, stepsInOrder } from './harness.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
// The smallest PNG: one transparent pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64')

describe('a fresh install, first look (dravo binary)', { concurrency: false }, () => {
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

  step('a download added before aria2 is set up says who switches it on, linking only where the person may go', async () => {
    const tryAdd = async () => {
      await page.goto(server.base + '/downloads')
      await page.getByText('暂无下载').waitFor()
      await page.locator('[data-test=download-add]').click()
      const dialog = page.locator('.ant-modal-content:visible', { hasText: '添加下载' })
      await dialog.getByRole('button', { name: '开始下载' }).and(page.locator(':enabled')).waitFor()
      await page.locator('[data-test=download-urls]').fill('http://127.0.0.1:9/file.bin')
      await dialog.getByRole('button', { name: '开始下载' }).click()
      const note = page.locator('[data-test=download-test-failed]')
      await note.waitFor()
      assert.doesNotMatch(await note.textContent(), /重新保存aria2配置|重启应用/)
      return note
    }
    // The administrator gets the way to the setting.
    let note = await tryAdd()
    assert.match(await note.textContent(), /aria2/)
    await shot('download-no-daemon-admin')
    await note.locator('[data-test=download-test-settings]').click()
    await page.waitForURL(/\/setting\/set\?tab=aria2$/)
    // Someone whose rules do not open 基本设置 (the side menu the server sends is held to the
    // person's own entries) is told who switches it on, without a link.
    await page.route('**/api/file/getsidelist', (route) => route.fulfill({ json: { status: 1, msg: '获取成功', data: [] } }))
    note = await tryAdd()
    await note.locator('[data-test=download-ask-admin]', { hasText: '管理员' }).waitFor()
    assert.equal(await note.locator('[data-test=download-test-settings]').count(), 0)
    await shot('download-no-daemon-user')
    await page.unroute('**/api/file/getsidelist')
    assert.equal((await api('/api/aria2/list', { type: 'downloading' })).data?.length ?? 0, 0)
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
    // The screen opens from the user menu at an address of its own: /webdav belongs to the WebDAV
    // server, which would ask a reloading browser to sign in.
    await page.goto(server.base + '/')
    await page.locator('[data-test=user-menu]').hover()
    await page.locator('[data-test=menu-webdav]').click()
    await page.waitForURL(/\/davaccounts$/)
    // Reloaded or typed, the address opens the screen again.
    const again = await page.reload()
    assert.equal(again.status(), 200)
    await page.locator('[data-test=dav-add]').waitFor()
    assert.equal((await page.request.get(server.base + '/davaccounts')).status(), 200)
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
    // The entry's share settings are held back: until they arrive the dialog takes no save.
    let release, passed
    const held = new Promise((r) => (release = r))
    const through = new Promise((r) => (passed = r))
    await page.route('**/api/file/getshare', async (route) => {
      await held
      // A request still held when the route goes is let through by the unroute itself.
      await route.continue().catch(() => {})
      passed()
    })
    await page.locator('[data-test=act-share]').click()
    const dialog = page.locator('.ant-modal', { has: page.locator('[data-test=share-save]') })
    await dialog.locator('[data-test=share-save]').waitFor()
    assert.equal(await dialog.locator('[data-test=share-save]').isDisabled(), true)
    release()
    await through
    await page.unroute('**/api/file/getshare')
    // The dialog answers once the entry's share settings have arrived.
    await dialog.locator('[data-test=share-save]:enabled').waitFor()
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

  step('全部分享 shows each share\'s kind as the share lists do: link, passcode, direct link, users, groups', async () => {
    // One file per kind; the internal one is addressed to a user, the public one also to a group.
    const kinds = [
      ['inner.txt', { linkshare: 0, useuser: true, userid: ['1'] }, ['内部分享', '指定用户']],
      ['code.txt', { linkshare: 1 }, ['提取码']],
      ['open.txt', { linkshare: 2, usegroup: true, groupid: ['1'] }, ['公开链接', '指定用户组']],
      ['direct.txt', { linkshare: 3 }, ['直链']],
    ]
    const list = (await api('/api/file/list', { driveid: '1', p_file_id: 'root', category: '', keywords: '', order_by: '', order_direction: '', page: 1, limit: 100, type: '' })).data || []
    for (const [name, how] of kinds) {
      if (!list.some((f) => f.name === name)) assert.equal((await api('/api/file/addnewfile', { name, p_file_id: 'root', driveid: '1' })).status, 1)
      const file = ((await api('/api/file/list', { driveid: '1', p_file_id: 'root', category: '', keywords: '', order_by: '', order_direction: '', page: 1, limit: 100, type: '' })).data || []).find((f) => f.name === name)
      const made = await api('/api/file/setshare', {
        driveid: '1', fileids: [file.file_id], youxiaoqi: 7, downlimit: 0, canpreview: true, paydownload: false, amount: '',
        useuser: false, userid: [], usegroup: false, groupid: [], filetype: 'file', ...how,
      })
      assert.equal(made.status, 1, JSON.stringify(made))
    }
    await page.goto(server.base + '/setting/share')
    const table = page.locator('[data-test=share-table]')
    for (const [name, , want] of kinds) {
      const row = table.locator('tbody tr', { hasText: name })
      await row.waitFor()
      assert.deepEqual(await row.locator('[data-test=share-kind]').allTextContents(), want, name)
    }
    await shot('all-shares-kinds')
  })

  step('plain words: secrets not set say so, a closed registration reads as a note', async () => {
    // Nothing was ever saved for the aria2 key; the mail password came with the configuration file.
    await page.goto(server.base + '/setting/set?tab=aria2')
    await activeTab().filter({ hasText: '离线下载' }).waitFor()
    const pane = page.locator('.ant-tabs-tabpane-active')
    const key = pane.locator('.ant-form-item', { hasText: 'RPC 密钥' }).locator('input')
    await key.waitFor()
    assert.equal(await key.getAttribute('placeholder'), '未设置')
    // Registration closed: the sign-in page says so in words, not as something to press.
    const cfg = (await api('/api/set/setting')).data
    const d = cfg.domain || {}
    assert.equal((await api('/api/set/savesetting', {
      leixing: 'custom',
      params: {
        domain_title: d.title || '', domain_url: d.url || '', domain_keywords: d.keywords || '', domain_description: d.description || '',
        domain_icp: d.icp || '', timecycle: cfg.timecycle || '', reguser: '0', office_view_type: cfg.office?.view_type || '',
        office_view_url: cfg.office?.view_url || '', office_view_token: '', tmppath: cfg.tmppath || '', thumbpath: cfg.thumbpath || '',
        librarypath: cfg.librarypath || '', backgroundpath: cfg.backgroundpath || '', chatenable: true, chattype: 0,
      },
    })).status, 1)
    // Signed out for good: the stored session and the token cookie go, or /login leads back in.
    await page.evaluate(() => localStorage.clear())
    await page.context().clearCookies()
    await page.goto(server.base + '/login')
    const closed = page.locator('[data-test=register-closed]')
    await closed.waitFor()
    assert.equal(await closed.textContent(), '本站暂不开放注册')
    assert.equal(await closed.evaluate((el) => el.closest('a, button') === null), true)
    await shot('login-registration-closed')
    assert.deepEqual(pageErrors, [])
  })
})
