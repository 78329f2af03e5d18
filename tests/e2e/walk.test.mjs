// What an administrator, a member and a visitor meet on every screen, at 1280 px and on a 390 px
// touch phone, against the real server: a ticked file's actions stay in sight and clear of the
// upload list, and the list's column heads keep one line; the uploaded small, big and sign-in
// logos and the site icon show where their names say, replaced without a reload; axe-core finds no
// serious or critical fault on any screen of any role; the open viewer, the sort, the paid
// services' tab and the assistant's topic stay in the address; a dialog keeps the focus after an
// action and closes on Escape, and every navigation link takes the focus; a screen opened without
// its right names the rule, and another user's drive is answered with the way to one's own.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import path from 'node:path'
import { PNG } from 'pngjs'
import { startServer, startBrowser, shotsDir, stepsInOrder, PHONE, windowWidth, pageTools } from './harness.mjs'
import { toastOf } from './support.mjs'

const require = createRequire(import.meta.url)
const AXE = require.resolve('axe-core/axe.min.js')
const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const MEMBER = { name: 'mia', password: 'Mia#pass12' }
const BARE = { name: 'nils', password: 'Nils#pass12' }
// The desk window is 1280 px wide, or DRAVO_E2E_WIDTH (860 for the narrow layout).
const DESK = { width: windowWidth, height: 860, touch: false }
const WINDOWS = [['desk', DESK], ['phone', PHONE]]

// A plain picture of one colour, `width` by `height`.
function png(width, height, [r, g, b]) {
  const img = new PNG({ width, height })
  for (let i = 0; i < img.data.length; i += 4) img.data.set([r, g, b, 255], i)
  return PNG.sync.write(img)
}

describe('every screen of every role, at 1280 px and on a phone (dravo binary)', { concurrency: false }, () => {
  let server
  const browsers = {}
  const pages = {}
  let lastPage
  const pageErrors = []
  const replies = []

  function watch(p) {
    p.setDefaultTimeout(30000)
    p.on('pageerror', (e) => pageErrors.push(e.message))
    p.on('response', (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()}`)
      if (replies.length > 12) replies.shift()
    })
    return p
  }
  async function browserAt(window) {
    const b = await startBrowser({ window })
    return { b, p: watch(b.context.pages()[0] || (await b.context.newPage())) }
  }

  before(async () => {
    server = await startServer({ config: ['chat:', '  enable: true', '  type: 1'] })
    for (const [name, window] of WINDOWS) {
      const { b, p } = await browserAt(window)
      browsers[name] = b
      pages[name] = p
    }
    lastPage = pages.desk
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000) + '\npage errors: ' + pageErrors.join(' | '))
    for (const b of Object.values(browsers)) await b.stop()
    if (server) await server.stop()
  })

  async function shot(name, p = lastPage) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, name.replace(/[^a-z0-9\u4e00-\u9fff]+/gi, '-') + '.png')
    await p.screenshot({ path: file }).catch(() => {})
    return file
  }
  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => lastPage, replies, timeout: 300000 })

  const { sql, api, signIn, row, openFiles } = pageTools(() => server)
  // Every control of the element is inside the window and is what a tap at its middle hits.
  async function reachable(p, selector) {
    return p.evaluate((sel) => {
      const out = []
      for (const el of document.querySelectorAll(sel)) {
        const r = el.getBoundingClientRect()
        const x = r.left + r.width / 2
        const y = r.top + r.height / 2
        const inside = r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth
        const hit = inside ? document.elementFromPoint(x, y) : null
        if (!inside || !hit || !el.contains(hit)) out.push(`${(el.textContent || '').trim()} at ${Math.round(r.top)}..${Math.round(r.bottom)} hits ${hit ? hit.className || hit.tagName : 'nothing'}`)
      }
      return out
    }, selector)
  }
  const focused = (p) =>
    p.evaluate(() => {
      const e = document.activeElement
      if (!e || e === document.body) return 'body'
      return [e.tagName.toLowerCase(), e.getAttribute('data-test') || '', (e.textContent || '').trim().slice(0, 30)].join('|')
    })

  step('the administrator installs, a member and a few files exist, and both sizes are signed in', async () => {
    const install = await pages.desk.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    for (const [name] of WINDOWS) await signIn(pages[name], ADMIN)
    const p = pages.desk
    const made = await api(p, '/api/set/adduser', { username: MEMBER.name, email: 'mia@dravo.test', password: MEMBER.password, groupids: ['1'], status: 1, capacity: 1, unit: 'GB', ployid: 1 })
    assert.equal(made.msg, '添加用户成功')
    for (let i = 1; i <= 12; i++) {
      const name = `文件${String(i).padStart(2, '0')}.txt`
      assert.equal((await api(p, '/api/file/addnewfile', { name, p_file_id: 'root', driveid: '1' })).status, 1)
    }
  })

  // Item 1: the selection's actions on a phone, with the upload list open and closed.
  for (const [size] of WINDOWS) {
    step(`${size}: a ticked file's actions are in sight and clear of the upload list, open or closed`, async () => {
      const p = (lastPage = pages[size])
      await openFiles(p)
      // The column heads keep one line, above the first row.
      const head = await p.locator('.files-head').boundingBox()
      const first = await p.locator('.files-row[data-index="0"]').boundingBox()
      for (const sort of ['sort-name', 'sort-size', 'sort-time']) {
        const box = await p.locator(`[data-test=${sort}]`).boundingBox()
        assert.ok(box && box.y >= head.y - 0.5 && box.y + box.height <= head.y + head.height + 0.5, `${sort} ${JSON.stringify(box)} outside the head ${JSON.stringify(head)}`)
        assert.ok(box.height < 48, `${sort} wraps: ${JSON.stringify(box)}`)
      }
      assert.ok(head.y + head.height <= first.y + 0.5, `the head ${JSON.stringify(head)} runs over the first row ${JSON.stringify(first)}`)
      await row(p, '文件12.txt').locator('.files-pick').click()
      await p.locator('[data-test=selection-bar]').waitFor()
      assert.deepEqual(await reachable(p, '[data-test=selection-bar] button, [data-test=selection-bar] a'), [])
      await shot(`selection-bar-${size}`, p)
      // An upload leaves the list open over the page.
      await p.locator('[data-test=upload-input]').setInputFiles({ name: `上传-${size}.txt`, mimeType: 'text/plain', buffer: Buffer.from('hello ' + size) })
      await p.locator(`[data-test="upload-上传-${size}.txt"][data-state=done]`).waitFor()
      await row(p, `上传-${size}.txt`).waitFor()
      if (!(await row(p, '文件12.txt').evaluate((e) => e.classList.contains('selected')))) await row(p, '文件12.txt').locator('.files-pick').click()
      await p.locator('[data-test=selection-bar]').waitFor()
      await p.locator('[data-test=upload-panel] .upload-body').waitFor()
      assert.deepEqual(await reachable(p, '[data-test=selection-bar] button, [data-test=selection-bar] a'), [])
      await shot(`selection-bar-uploads-open-${size}`, p)
      // Folded, the list still leaves them free; and they work.
      await p.locator('[data-test=upload-toggle]').click()
      await p.locator('[data-test=upload-panel] .upload-body').waitFor({ state: 'hidden' })
      assert.deepEqual(await reachable(p, '[data-test=selection-bar] button, [data-test=selection-bar] a'), [])
      await p.locator('[data-test=upload-toggle]').click()
      await p.locator('[data-test=upload-panel] .upload-body').waitFor()
      await p.locator('[data-test=act-rename]').click()
      await p.locator('[data-test=name-input]').waitFor()
      await p.keyboard.press('Escape')
      await p.locator('[data-test=name-input]').waitFor({ state: 'hidden' })
      await p.locator('[data-test=selection-bar] a', { hasText: '取消选择' }).click()
      await p.locator('[data-test=selection-bar]').waitFor({ state: 'detached' })
    }, { part: 'phone' })
  }

  // Item 2: the four pictures, each where its name says, replaced without a reload.
  step('the uploaded logos and site icon show in the frame, on the sign-in page and in the tab, at once', async () => {
    const p = (lastPage = pages.desk)
    // The menu opened (a narrow window starts with it folded), so the big logo is the one shown.
    const unfold = async () => {
      if ((await p.locator('[data-test=menu-toggle]').getAttribute('aria-expanded')) === 'false') await p.locator('[data-test=menu-toggle]').click()
    }
    await p.goto(server.base + '/setting/zarn?tab=brand')
    await unfold()
    const upload = async (key, buffer, name = `${key}.png`) => {
      await p.locator(`[data-test=pic-${key}] input[type=file]`).setInputFiles({ name, mimeType: 'image/png', buffer })
      await toastOf(p, '上传成功').waitFor()
    }
    const frameLogo = p.locator('[data-test=frame-logo] img')
    // The width a logo in the frame was drawn from, once it is in.
    const logoWidth = () => p.waitForFunction(() => {
      const img = document.querySelector('[data-test=frame-logo] img')
      return img && img.complete && img.naturalWidth > 0 ? { src: img.getAttribute('src'), width: img.naturalWidth } : null
    }).then((h) => h.jsonValue())
    await upload('logobig', png(120, 40, [200, 30, 30]))
    let shown = await logoWidth()
    assert.match(shown.src, /^\/static\/logobig\.png\?v=/)
    assert.equal(shown.width, 120)
    // Replaced: the new picture, without a reload.
    await upload('logobig', png(150, 40, [30, 30, 200]))
    await p.waitForFunction((was) => document.querySelector('[data-test=frame-logo] img').getAttribute('src') !== was, shown.src)
    shown = await logoWidth()
    assert.equal(shown.width, 150)
    await shot('branding-big-logo', p)
    // The folded menu shows the small logo.
    await upload('logomin', png(40, 40, [30, 160, 30]))
    await p.locator('[data-test=menu-toggle]').click()
    await p.waitForFunction(() => /logomin/.test(document.querySelector('[data-test=frame-logo] img')?.getAttribute('src') || ''))
    assert.equal((await logoWidth()).width, 40)
    await shot('branding-small-logo', p)
    await p.locator('[data-test=menu-toggle]').click()
    // The tab's icon.
    await upload('favicon', png(32, 32, [250, 200, 0]), 'favicon.png')
    await p.waitForFunction(() => /^\/static\/favicon\.ico\?v=/.test(document.querySelector('link[rel=icon]').getAttribute('href')))
    const icon = await p.request.get(server.base + (await p.locator('link[rel=icon]').getAttribute('href')))
    assert.equal(icon.status(), 200)
    assert.deepEqual([...(await icon.body()).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47])
    await upload('loginlogo', png(200, 60, [120, 0, 120]))
    // A fresh load names them all from the server.
    await p.reload()
    await p.waitForFunction(() => /^\/static\/favicon\.ico\?v=/.test(document.querySelector('link[rel=icon]').getAttribute('href')))
    await unfold()
    await p.waitForFunction(() => /logobig/.test(document.querySelector('[data-test=frame-logo] img')?.getAttribute('src') || ''))
    assert.equal((await logoWidth()).width, 150)
    // The sign-in page, for a visitor at both sizes.
    for (const [size, window] of WINDOWS) {
      const { b, p: q } = await browserAt(window)
      try {
        lastPage = q
        await q.goto(server.base + '/login')
        const logo = await q.waitForFunction(() => {
          const img = document.querySelector('[data-test=login-logo]')
          return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : 0
        })
        assert.equal(await logo.jsonValue(), 200)
        assert.equal(await q.locator('[data-test=login-logo]').getAttribute('alt'), '测试网盘')
        await shot(`branding-sign-in-${size}`, q)
      } finally {
        await b.stop()
      }
    }
    // On the phone the opened menu shows the big logo.
    const ph = (lastPage = pages.phone)
    await openFiles(ph)
    await ph.locator('[data-test=menu-toggle]').tap()
    await ph.locator('[data-test=menu-backdrop]').waitFor()
    await ph.waitForFunction(() => /logobig/.test(document.querySelector('[data-test=frame-logo] img')?.getAttribute('src') || ''))
    await shot('branding-phone-menu', ph)
    await ph.mouse.click(PHONE.width - 10, PHONE.height / 2)
    await ph.locator('[data-test=menu-backdrop]').waitFor({ state: 'detached' })
  }, { part: 'brand' })

  // Item 4: places in the address.
  for (const [size] of WINDOWS) {
    step(`${size}: the sort and the open viewer survive a reload and a link`, async () => {
      const p = (lastPage = pages[size])
      const pic = `图-${size}.png`
      await openFiles(p)
      await p.locator('[data-test=upload-input]').setInputFiles({ name: pic, mimeType: 'image/png', buffer: png(30, 20, [0, 0, 0]) })
      await row(p, pic).waitFor()
      // The sort mark follows the address at once; the rows are those of the new order once the
      // listing read again is complete.
      const names = () => p.locator('.files-row .files-name').evaluateAll((els) => els.map((e) => e.textContent.trim()))
      const listed = async (mark) => {
        await p.locator('[data-test=sort-name]', { hasText: mark }).waitFor()
        await p.locator('[data-test=files-count]', { hasText: /^共 \d+ 项$/ }).waitFor()
        await row(p, pic).waitFor()
        return names()
      }
      await p.locator('[data-test=sort-name]').click()
      await p.waitForURL(/sort=name&order=asc|order=asc&sort=name/)
      const sorted = await listed('↑')
      assert.ok(sorted.includes(pic) && sorted.length > 1, String(sorted))
      // A reload, and the link in another browser: the same order.
      await p.reload()
      assert.deepEqual(await listed('↑'), sorted)
      await p.locator('[data-test=sort-name]').click()
      await p.waitForURL(/order=desc/)
      assert.deepEqual(await listed('↓'), [...sorted].reverse())
      // The viewer: opened, kept by a reload, closed out of the address.
      await row(p, pic).locator('.files-name').click()
      await p.locator('[data-test=preview-image]').waitFor()
      await p.waitForURL(/view=/)
      const link = p.url()
      await p.reload()
      await p.locator('[data-test=preview-image]').waitFor()
      assert.equal(await p.locator('.ant-modal-title', { hasText: pic }).count(), 1)
      await p.keyboard.press('Escape')
      await p.locator('[data-test=preview-image]').waitFor({ state: 'detached' })
      await p.waitForFunction(() => !location.search.includes('view='))
      const other = await p.context().newPage()
      try {
        watch(other)
        await other.goto(link)
        await other.locator('[data-test=preview-image]').waitFor()
        await other.locator('[data-test=sort-name]', { hasText: '↓' }).waitFor()
      } finally {
        await other.close()
      }
    }, { part: 'places' })
  }

  step('desk: the paid services tab and the assistant\'s open topic survive a reload', async () => {
    const p = (lastPage = pages.desk)
    await p.goto(server.base + '/setting/zarn')
    await p.locator('[data-test=site-tabs] .ant-tabs-tab', { hasText: '兑换码' }).click()
    await p.waitForURL(/tab=codes/)
    await p.reload()
    await p.locator('.ant-tabs-tab-active', { hasText: '兑换码' }).waitFor()
    // A default model lets the assistant open; two topics, the second opened.
    const provider = (await api(p, '/api/llmset/getproviderlist')).data.find((x) => x.name === 'silicon')
    assert.equal((await api(p, '/api/llmset/addmodel', { providerid: Number(provider.id), models: { name: 'm-walk', title: 'm-walk', group: '' } })).status, 1)
    sql("update dravo_llm_providers set status=1 where name='silicon'")
    sql("update dravo_llm_set set value=(select id from dravo_llm_models where name='m-walk') where label='defaultmodel'")
    await p.goto(server.base + '/assistant')
    await p.locator('[data-test=topic-item]').first().waitFor()
    await p.locator('[data-test=topic-new]').click()
    await p.locator('[data-test=topic-item]').nth(1).waitFor()
    const second = p.locator('[data-test=topic-item]').nth(1)
    const id = await second.getAttribute('data-id')
    await second.locator('[data-test=topic-title]').click()
    await p.waitForURL(new RegExp(`topic=${id}`))
    await p.reload()
    await p.locator(`[data-test=topic-item].active[data-id="${id}"]`).waitFor()
  }, { part: 'places' })

  // Item 5: the keyboard in dialogs and on links.
  step('desk: adding from the provider\'s catalogue by Enter keeps the focus in the dialog, and Escape closes it', async () => {
    const p = (lastPage = pages.desk)
    // The provider's catalogue as the server would relay it.
    await p.route('**/api/llmset/getllmmodels', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ status: 1, msg: '获取成功', data: [{ name: 'cat-one' }, { name: 'cat-two' }] }) }))
    try {
      await p.goto(server.base + '/setting/llm')
      await p.locator('[data-test=provider-item][data-name="Silicon"]').click()
      await p.locator('[data-test=model-catalogue]').click()
      const add = p.locator('[data-test=catalogue-row][data-name="cat-one"] [data-test=catalogue-add]')
      await add.focus()
      await p.keyboard.press('Enter')
      await p.locator('[data-test=catalogue-row][data-name="cat-one"]', { hasText: '已添加' }).waitFor()
      await p.waitForFunction(() => !!document.activeElement && !!document.activeElement.closest('.ant-modal-wrap'))
      assert.match(await focused(p), /catalogue-add/)
      await p.keyboard.press('Enter')
      await p.locator('[data-test=catalogue-row][data-name="cat-two"]', { hasText: '已添加' }).waitFor()
      await p.waitForFunction(() => !!document.activeElement && !!document.activeElement.closest('.ant-modal-wrap'))
      await p.keyboard.press('Escape')
      await p.locator('[data-test=catalogue-row]').first().waitFor({ state: 'hidden' })
    } finally {
      await p.unroute('**/api/llmset/getllmmodels')
    }
  }, { part: 'keys' })

  for (const [size] of WINDOWS) {
    step(`${size}: every link of the screens takes the focus, 分享给我's path included`, async () => {
      const p = (lastPage = pages[size])
      // A folder shared to the member, opened there: its path leads back by Tab.
      if (size === 'desk') {
        assert.equal((await api(p, '/api/file/create', { type: 'folder', name: '共享夹', p_file_id: 'root', driveid: '1' })).status, 1)
        const folder = sql("select file_id from dravo_files where name='共享夹'")
        const uid = sql(`select id from dravo_users where username='${MEMBER.name}'`)
        assert.equal((await api(p, '/api/file/setshare', { fileids: [folder], driveid: '1', linkshare: 1, youxiaoqi: 0, useuser: true, userid: [uid], filetype: 'folder' })).status, 1)
      }
      const { b, p: q } = await browserAt(size === 'desk' ? DESK : PHONE)
      try {
        lastPage = q
        await signIn(q, MEMBER)
        await q.goto(server.base + '/sharetome')
        await q.locator('a', { hasText: '共享夹' }).click()
        await q.locator('.shares-trail a', { hasText: '共享夹' }).waitFor()
        const root = q.locator('[data-test=sharetome-root]')
        assert.equal(await root.getAttribute('href'), '#')
        await root.focus()
        assert.match(await focused(q), /sharetome-root/)
        await q.keyboard.press('Enter')
        await q.locator('.shares-trail a', { hasText: '共享夹' }).waitFor({ state: 'detached' })
        // No link or click target of the screens walked is left out of the Tab order.
        const dead = []
        for (const route of ['/sharetome', '/files', '/library', '/myshare', '/notes', '/profile']) {
          await q.goto(server.base + route)
          await q.waitForLoadState('networkidle')
          dead.push(...(await q.evaluate(() => [...document.querySelectorAll('a:not([href])')].filter((a) => a.offsetParent && a.tabIndex < 0).map((a) => `${location.pathname}: ${a.textContent.trim()}`))))
        }
        assert.deepEqual(dead, [])
      } finally {
        await b.stop()
      }
    }, { part: 'keys' })
  }

  // Items 6 and 7: a screen without its right, and someone else's drive.
  for (const [size, window] of WINDOWS) {
    step(`${size}: a screen opened without its right names the rule, and another user's drive offers one's own`, async () => {
      // A second member in a group that holds no rule lacks the sharing and download rights too.
      if (!sql(`select id from dravo_users where username='${BARE.name}'`)) {
        sql("insert into dravo_auth_group (id, pid, title, status, rules, level, path) values (3, 0, '无权限组', 1, '', 0, '/3')")
        const made = await api(pages.desk, '/api/set/adduser', { username: BARE.name, email: 'nils@dravo.test', password: BARE.password, groupids: ['3'], status: 1, capacity: 1, unit: 'GB', ployid: 1 })
        assert.equal(made.msg, '添加用户成功')
      }
      const bare = await browserAt(window)
      try {
        lastPage = bare.p
        await signIn(bare.p, BARE)
        for (const [route, title, rule] of [['/myshare', '没有使用分享的权限', '分享权限'], ['/downloads', '没有使用离线下载的权限', '离线下载列表']]) {
          await bare.p.goto(server.base + route)
          assert.match(await bare.p.locator('[data-test=no-right]').textContent(), new RegExp(`${title}.*“${rule}”权限`))
        }
      } finally {
        await bare.b.stop()
      }
      const { b, p: q } = await browserAt(window)
      try {
        lastPage = q
        await signIn(q, MEMBER)
        // The administration screens name the rule (the screen's title), or that only super
        // administrators have the screen.
        for (const [route, said] of [['/setting/user', /没有使用用户管理的权限.*没有“用户管理”权限/], ['/setting/zarn?tab=codes', /没有使用增值服务的权限.*没有“增值服务”权限/], ['/setting/llm', /没有使用模型设置的权限.*只有超级管理员/]]) {
          await q.goto(server.base + route)
          assert.match(await q.locator('[data-test=admin-denied]').textContent(), said)
        }
        for (const [route, title, rule] of [['/hosting', '没有使用图床的权限', '图床'], ['/album', '没有使用相册的权限', '相册']]) {
          const refused = []
          const seen = (res) => res.status() === 403 && refused.push(new URL(res.url()).pathname)
          q.on('response', seen)
          await q.goto(server.base + route)
          const said = q.locator('[data-test=no-right]')
          await said.waitFor()
          assert.match(await said.textContent(), new RegExp(`${title}.*“${rule}”权限`))
          assert.equal(await q.locator('[data-test=hosting-current]').count(), 0)
          await q.waitForLoadState('networkidle')
          q.off('response', seen)
          assert.deepEqual(refused, [], `${route} asked what the member may not read`)
        }
        await shot(`no-right-${size}`, q)
        await q.goto(server.base + '/files?drive=1')
        const foreign = q.locator('[data-test=foreign-drive]')
        await foreign.waitFor()
        assert.match(await foreign.textContent(), /这不是您的存储空间.*编号 1/)
        assert.equal(await q.locator('.ant-message-notice-content', { hasText: '获取存储空间失败' }).count(), 0)
        await shot(`foreign-drive-${size}`, q)
        await q.locator('[data-test=foreign-open-own]').click()
        await q.locator('[data-test=files-count]', { hasText: '共' }).waitFor()
        const own = sql(`select id from dravo_drive where uid=(select id from dravo_users where username='${MEMBER.name}')`)
        assert.equal(new URL(q.url()).searchParams.get('drive'), own)
      } finally {
        await b.stop()
      }
    }, { part: 'rights' })
  }

  // Item 3: axe-core over every screen of every role at both sizes.
  const ADMIN_SCREENS = [
    '/', '/profile', '/davaccounts', '/devices', '/files', '/library', '/myshare', '/sharetome', '/chat', '/notes', '/assistant',
    '/downloads', '/album', '/hosting', '/orders', '/setting/user', '/setting/auth', '/setting/ploy', '/setting/drive', '/setting/files',
    ...['custom', 'smtp', 'aria2', 'chatgpt', 'thumb', 'system'].map((t) => `/setting/set?tab=${t}`),
    ...['site', 'referer', 'notice', 'brand', 'report', 'packs', 'offers', 'codes', 'orders', 'pay', 'sales', 'withdrawals', 'nodes'].map((t) => `/setting/zarn?tab=${t}`),
    '/setting/docs', '/setting/share', '/setting/backup', '/setting/llm',
  ]
  const MEMBER_SCREENS = [
    '/', '/profile', '/davaccounts', '/devices', '/files', '/library', '/myshare', '/sharetome', '/chat', '/notes', '/downloads', '/orders',
    '/hosting', '/album', '/assistant', '/setting/user', '/files?drive=1',
  ]
  const VISITOR_SCREENS = ['/login', '/register', '/forget']
  const counts = {}
  const faults = []
  // The screen once its reads are answered and its finite animations have ended.
  async function settle(q) {
    await q.waitForLoadState('networkidle')
    await q.waitForFunction(() =>
      !document.querySelector('.ant-spin-spinning, .ant-table-placeholder .ant-spin') &&
      document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity))
  }
  async function axeOn(q, label) {
    await settle(q)
    if (!(await q.evaluate(() => !!window.axe))) await q.addScriptTag({ path: AXE })
    const found = await q.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] })
      return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')), why: v.nodes[0].failureSummary.replace(/\s+/g, ' ').slice(0, 160) }))
    })
    counts[label] = found.reduce((n, v) => n + v.nodes.length, 0)
    for (const v of found) faults.push(`${label}: ${v.id} (${v.impact}) ${v.nodes.length}: ${v.nodes.slice(0, 4).join(', ')} (${v.why})`)
  }
  for (const [size, window] of WINDOWS) {
    step(`${size}: axe-core finds no serious or critical fault on any screen of the administrator, a member or a visitor`, async () => {
      const admin = (lastPage = pages[size])
      if (!sql("select id from dravo_share limit 1")) {
        assert.equal((await api(admin, '/api/file/addnewfile', { name: '说明.txt', p_file_id: 'root', driveid: '1' })).status, 1)
        const file = sql("select file_id from dravo_files where name='说明.txt'")
        assert.equal((await api(admin, '/api/file/setshare', { fileids: [file], driveid: '1', linkshare: 1, youxiaoqi: 0 })).status, 1)
      }
      for (const route of ADMIN_SCREENS) {
        await admin.goto(server.base + route)
        await axeOn(admin, `${size} admin ${route}`)
      }
      const { b, p: q } = await browserAt(window)
      try {
        lastPage = q
        for (const route of VISITOR_SCREENS) {
          await q.goto(server.base + route)
          await axeOn(q, `${size} visitor ${route}`)
        }
        const shareid = sql('select share_id from dravo_share where linkshare=1 limit 1') || sql('select share_id from dravo_share limit 1')
        await q.goto(server.base + `/s/${shareid}`)
        await axeOn(q, `${size} visitor /s/…`)
        await signIn(q, MEMBER)
        for (const route of MEMBER_SCREENS) {
          await q.goto(server.base + route)
          await axeOn(q, `${size} member ${route}`)
        }
      } finally {
        await b.stop()
      }
      console.log(`axe serious+critical nodes per screen (${size}): ` + JSON.stringify(Object.fromEntries(Object.entries(counts).filter(([k]) => k.startsWith(size)))))
      fs.mkdirSync(shotsDir, { recursive: true })
      fs.writeFileSync(path.join(shotsDir, `axe-counts-${size}.json`), JSON.stringify({ counts, faults }, null, 2))
      assert.deepEqual(faults.filter((f) => f.startsWith(size)), [])
    }, { part: `axe${size}`, timeout: 900000 })
  }
})
