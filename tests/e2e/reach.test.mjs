// What keyboard and phone users, large teams and people with two tabs meet, against the real
// server, each at 1280 px and on a 390 px phone with a touch screen: the header's controls are in
// the Tab order and show where the focus is, focus follows a create and an opened folder, and the
// selection's actions come right after the list; the user pickers ask the server with what is
// typed, so any of 2,000 users can be chosen; a change in one tab shows in the other; the phone's
// menu lies over the page and closes on a choice, a long press selects a row and the controls are
// large enough to hit; a settings section, a chat conversation and the album's kind stay in the
// address; axe-core finds no serious or critical fault on the main screens; a screen that cannot
// be loaded, a list that is loading and a screen without the right say so in words.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, stepsInOrder, PHONE, pageTools } from './harness.mjs'
import { toastOf, openTab } from './support.mjs'

const require = createRequire(import.meta.url)
const AXE = require.resolve('axe-core/axe.min.js')
const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const DESK = { width: 1280, height: 860, touch: false }
const WINDOWS = [['desk', DESK], ['phone', PHONE]]

describe('keyboard, phone, large teams and two tabs (dravo binary)', { concurrency: false }, () => {
  let server
  const browsers = {}
  const pages = {}
  let lastPage
  const pageErrors = []
  const replies = []

  function watch(p) {
    p.setDefaultTimeout(30000)
    p.on('pageerror', (e) => pageErrors.push(e.message))
    p.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()}`)
      if (replies.length > 12) replies.shift()
    })
    return p
  }

  before(async () => {
    // Chat in organisation mode, so any two accounts can talk.
    server = await startServer({ config: ['chat:', '  enable: true', '  type: 1'] })
    for (const [name, window] of WINDOWS) {
      browsers[name] = await startBrowser({ window })
      pages[name] = watch(browsers[name].context.pages()[0] || (await browsers[name].context.newPage()))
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
  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => lastPage, replies })

  const { sql, api, signIn, row, openFiles } = pageTools(() => server)
  // The element that holds the focus, as a short description.
  const focused = (p) =>
    p.evaluate(() => {
      const e = document.activeElement
      if (!e || e === document.body) return 'body'
      return [e.tagName.toLowerCase(), e.getAttribute('data-test') || '', e.getAttribute('aria-label') || '', (e.textContent || '').trim().slice(0, 30)].join('|')
    })
  // Presses Tab until the focus is on an element matching `selector` (at most `limit` presses) and
  // answers the number of presses; the element then shows a focus ring.
  async function tabTo(p, selector, limit = 40, key = 'Tab') {
    for (let n = 1; n <= limit; n++) {
      await p.keyboard.press(key)
      if (await p.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return n
    }
    throw new Error(`${selector} not reached in ${limit} presses of ${key}; focus on ${await focused(p)}`)
  }
  // The focused element draws a ring of the outline (or its box's, for a hidden check box).
  const ringOf = (p) =>
    p.evaluate(() => {
      let e = document.activeElement
      if (e.matches('.ant-checkbox-input')) e = e.closest('.ant-checkbox-wrapper')
      const s = getComputedStyle(e)
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) }
    })
  async function assertRing(p, what) {
    const ring = await ringOf(p)
    assert.ok(ring.style !== 'none' && ring.width >= 2, `${what} shows no focus ring: ${JSON.stringify(ring)}`)
  }

  step('the administrator installs and signs in at both sizes', async () => {
    const install = await pages.desk.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    for (const [name] of WINDOWS) await signIn(pages[name], ADMIN)
  })

  // A second account, a few entries of the administrator's drive, and two thousand users.
  const ids = {}
  step('a second user, a few entries and two thousand more users exist', async () => {
    const p = pages.desk
    const made = await api(p, '/api/set/adduser', { username: 'bob', email: 'bob@dravo.test', password: 'Bob#pass1', groupids: ['1'], status: 1, capacity: 1, unit: 'GB', ployid: 1 })
    assert.equal(made.msg, '添加用户成功')
    ids.bob = Number(sql("select id from dravo_users where username='bob'"))
    for (const name of ['甲.txt', '乙.txt', '丙.txt']) assert.equal((await api(p, '/api/file/addnewfile', { name, p_file_id: 'root', driveid: '1' })).status, 1)
    sql(`with recursive n(x) as (select 1000 union all select x + 1 from n where x < 2999)
         insert into dravo_users (username, email, status, regtime) select 'm' || x, 'm' || x || '@dravo.test', 1, 0 from n`)
    assert.equal(sql("select count(*) from dravo_users where username like 'm%'"), '2000')
  })

  // Item 1, with the keyboard alone.
  for (const [size] of WINDOWS) {
    step(`${size}: the header's controls are reached by Tab, show a ring and work from the keyboard`, async () => {
      const p = (lastPage = pages[size])
      await openFiles(p)
      await p.locator('body').focus()
      // From the top of the page: the menu's toggle, then the user's menu.
      await tabTo(p, '[data-test=menu-toggle]', 60)
      await assertRing(p, 'the menu toggle')
      assert.equal(await p.locator('[data-test=menu-toggle]').evaluate((e) => e.tagName), 'BUTTON')
      await tabTo(p, '[data-test=user-menu]', 3)
      await assertRing(p, 'the user menu')
      await p.keyboard.press('Enter')
      await p.locator('[data-test=user-menu-list]').waitFor()
      assert.equal(await p.locator('[data-test=user-menu]').getAttribute('aria-expanded'), 'true')
      await tabTo(p, '[data-test=menu-webdav]', 3)
      await assertRing(p, 'WebDAV 账号')
      await shot(`focus-ring-user-menu-${size}`, p)
      await p.keyboard.press('Escape')
      await p.locator('[data-test=user-menu-list]').waitFor({ state: 'hidden' })
      assert.match(await focused(p), /data-test=user-menu|^button\|user-menu/)
      await p.keyboard.press('Enter')
      await tabTo(p, '[data-test=menu-webdav]', 3)
      await p.keyboard.press('Enter')
      await p.waitForURL((u) => u.pathname === '/davaccounts')
      // The toggle folds and opens the side menu; its entries are links with a ring.
      await p.locator('[data-test=menu-toggle]').focus()
      const before = await p.locator('[data-test=menu-toggle]').getAttribute('aria-expanded')
      await p.keyboard.press('Enter')
      await p.waitForFunction((was) => document.querySelector('[data-test=menu-toggle]').getAttribute('aria-expanded') !== was, before)
      if (size === 'desk') {
        await p.keyboard.press('Enter')
        await p.waitForFunction((was) => document.querySelector('[data-test=menu-toggle]').getAttribute('aria-expanded') === was, before)
        await p.locator('body').focus()
        await tabTo(p, '.frame-menu a[href="/files"]', 30)
      } else {
        // On the phone the opened menu takes the focus; Tab walks its entries.
        await p.locator('[data-test=menu-backdrop]').waitFor()
        await p.waitForFunction(() => !!document.activeElement.closest('[data-test=frame-sider]'))
        await tabTo(p, '.frame-menu a[href="/files"]', 30)
      }
      await assertRing(p, 'a side menu entry')
      await shot(`focus-ring-side-menu-${size}`, p)
      await p.keyboard.press('Enter')
      await p.waitForURL((u) => u.pathname === '/files')
      if (size === 'phone') {
        await p.locator('[data-test=menu-backdrop]').waitFor({ state: 'detached' })
        assert.match(await focused(p), /menu-toggle/)
      }
    }, { part: 'keys' })

    step(`${size}: focus follows a new folder and an opened folder, and the selection's actions come next`, async () => {
      const p = (lastPage = pages[size])
      const name = `键盘-${size}`
      await openFiles(p)
      await p.locator('body').focus()
      await tabTo(p, '[data-test=new-folder]', 60)
      await p.keyboard.press('Enter')
      await p.locator('[data-test=name-input]').waitFor()
      await p.waitForFunction(() => document.activeElement && document.activeElement.matches('[data-test=name-input]'))
      await p.keyboard.press('Control+A')
      await p.keyboard.type(name)
      await p.keyboard.press('Enter')
      // The new row's box holds the focus, with a ring.
      await p.waitForFunction((n) => !!document.activeElement.closest(`[data-test="row-${n}"]`), name)
      await assertRing(p, 'the new row')
      await shot(`focus-ring-new-row-${size}`, p)
      // The arrows walk the rows; Space selects; the actions are the next Tab stops.
      await p.keyboard.press('ArrowDown')
      await p.waitForFunction((n) => !document.activeElement.closest(`[data-test="row-${n}"]`) && !!document.activeElement.closest('.files-row'), name)
      await p.keyboard.press('ArrowUp')
      await p.waitForFunction((n) => !!document.activeElement.closest(`[data-test="row-${n}"]`), name)
      await p.keyboard.press('Space')
      await p.locator(`[data-test="row-${name}"].selected`).waitFor()
      // Past the row's name, the first action.
      assert.equal(await tabTo(p, '[data-test=act-download]', 5), 2)
      assert.equal(await tabTo(p, '[data-test=act-share]', 5), 1)
      await assertRing(p, '分享')
      // Back to the row, and Enter opens the folder: the focus goes to its (empty) list.
      await tabTo(p, '.files-row .ant-checkbox-input', 5, 'Shift+Tab')
      assert.match(await focused(p), new RegExp(`选择 ${name}`))
      await p.keyboard.press('Enter')
      await p.waitForFunction(() => location.search.includes('folder='))
      await p.locator('[data-test=files-count]', { hasText: '共 0 项' }).waitFor()
      await p.waitForFunction(() => document.activeElement && document.activeElement.matches('[data-test=files-list]'))
      // The path's root link opens the drive again: the focus goes to its first row.
      await p.locator('[data-test=crumb-root]').focus()
      await p.keyboard.press('Enter')
      await p.waitForFunction(() => location.search.includes('folder=root'))
      await p.waitForFunction(() => !!document.activeElement.closest('.files-row[data-index="0"]'))
    }, { part: 'keys' })
  }

  // Item 4: the menu over the page, a long press, and targets large enough to hit.
  step('phone: the opened menu lies over the page with a backdrop and closes on a choice', async () => {
    const p = (lastPage = pages.phone)
    await openFiles(p)
    const wide = () => p.evaluate(() => document.documentElement.scrollWidth)
    await p.locator('[data-test=menu-toggle]').tap()
    await p.locator('[data-test=menu-backdrop]').waitFor()
    await p.locator('.frame-sider.open .frame-menu a[href="/myshare"]').waitFor()
    assert.ok((await wide()) <= PHONE.width, `page ${await wide()} px wide`)
    // The title keeps one line.
    const title = await p.locator('.frame-page-title').boundingBox()
    assert.ok(title.height < 30, JSON.stringify(title))
    await shot('phone-menu-open', p)
    // A tap beside the menu closes it.
    await p.mouse.click(PHONE.width - 10, PHONE.height / 2)
    await p.locator('[data-test=menu-backdrop]').waitFor({ state: 'detached' })
    await p.locator('[data-test=menu-toggle]').tap()
    await p.locator('.frame-sider.open .frame-menu a[href="/myshare"]').tap()
    await p.waitForURL((u) => u.pathname === '/myshare')
    await p.locator('[data-test=menu-backdrop]').waitFor({ state: 'detached' })
    assert.equal(await p.locator('.frame-sider.open').count(), 0)
    assert.ok((await wide()) <= PHONE.width)
  }, { part: 'phone' })

  step('phone: a long press selects a row, and a tap on the row\'s wide box takes it back', async () => {
    const p = (lastPage = pages.phone)
    await openFiles(p)
    const target = row(p, '乙.txt').locator('.files-name')
    const box = await target.boundingBox()
    const cdp = await p.context().newCDPSession(p)
    const at = [{ x: box.x + box.width / 2, y: box.y + box.height / 2 }]
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at })
    // Held until the row is selected, then let go: the press neither opens the file nor undoes the choice.
    await row(p, '乙.txt').and(p.locator('.selected')).waitFor()
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] })
    await p.locator('[data-test=selection-bar]').waitFor()
    assert.equal(await p.locator('.ant-modal:visible').count(), 0)
    assert.ok(await row(p, '乙.txt').evaluate((e) => e.classList.contains('selected')))
    const pick = await row(p, '乙.txt').locator('.files-pick').boundingBox()
    assert.ok(pick.width >= 44 && pick.height >= 44, JSON.stringify(pick))
    await p.touchscreen.tap(pick.x + 4, pick.y + 4)
    await p.locator('[data-test=selection-bar]').waitFor({ state: 'detached' })
  }, { part: 'phone' })

  // The smallest box of the controls a person taps: 44 px on the phone, 24 px everywhere.
  for (const [size, window] of WINDOWS) {
    step(`${size}: the controls are at least ${window.touch ? 44 : 24} px in both directions`, async () => {
      const p = (lastPage = pages[size])
      const least = window.touch ? 44 : 24
      const small = []
      async function measure(what, locator) {
        for (const box of await locator.evaluateAll((els) => els.filter((e) => e.offsetParent).map((e) => { const r = e.getBoundingClientRect(); return { w: r.width, h: r.height, t: e.textContent.trim().slice(0, 12) } }))) {
          if (box.w < least || box.h < least) small.push(`${what} ${box.t}: ${box.w}x${box.h}`)
        }
      }
      await openFiles(p)
      await measure('toggle', p.locator('[data-test=menu-toggle]'))
      await measure('user', p.locator('[data-test=user-menu]'))
      await p.locator('[data-test=user-menu]').click()
      await measure('user entry', p.locator('.frame-user-entry'))
      await p.keyboard.press('Escape')
      if (window.touch) {
        await p.locator('[data-test=menu-toggle]').tap()
        await p.locator('[data-test=menu-backdrop]').waitFor()
      }
      // Measured once the menu has slid open.
      await p.waitForFunction(() => document.querySelector('[data-test=frame-sider]').getBoundingClientRect().width >= 200 || !!document.querySelector('.frame-menu.collapsed'))
      await measure('menu entry', p.locator('.frame-menu-link'))
      if (window.touch) {
        await p.mouse.click(PHONE.width - 10, PHONE.height / 2)
        await p.locator('[data-test=menu-backdrop]').waitFor({ state: 'detached' })
      }
      await row(p, '甲.txt').locator('.files-pick').click()
      await p.locator('[data-test=selection-bar]').waitFor()
      await measure('action', p.locator('[data-test=selection-bar] button'))
      await measure('row box', p.locator('.files-row .files-pick'))
      // The chat's back arrow, shown where one pane shows at a time.
      await p.goto(server.base + `/chat?user=${ids.bob}`)
      await p.locator('[data-test=chat-title]', { hasText: 'bob' }).waitFor()
      if (window.touch) await measure('chat back', p.locator('[data-test=chat-back]'))
      assert.deepEqual(small, [])
    }, { part: 'phone' })
  }

  // Item 2: the pickers ask the server with what is typed.
  // Types into the picker (opened first unless its list shows) and waits for the server's answer.
  async function pick(p, picker, typed, want) {
    const asked = p.waitForRequest((r) => /getpublicuserlist$/.test(r.url()) && (r.postDataJSON() || {}).keywords === typed)
    if (!(await p.locator(`${picker}.ant-select-open`).count())) await p.locator(picker).click()
    await p.locator(`${picker} input`).fill(typed)
    await asked.catch((e) => {
      throw new Error(`${picker}: no request for "${typed}" (${e.message})`)
    })
    const option = p.locator('.ant-select-dropdown:visible .ant-select-item-option', { hasText: want })
    await option.waitFor()
    return option
  }
  for (const [size] of WINDOWS) {
    step(`${size}: any of two thousand users is found by what is typed when sharing and granting`, async () => {
      const p = (lastPage = pages[size])
      const want = size === 'desk' ? 'm1999' : 'm1950'
      const file = size === 'desk' ? '丙.txt' : '乙.txt'
      const id = sql(`select id from dravo_users where username='${want}'`)
      // Sharing to users: m19… lists users the first answer (the first 50 by name) never held.
      await openFiles(p)
      await row(p, file).locator('.files-pick').click()
      await p.locator('[data-test=act-share]').click()
      await p.locator('[data-test=share-save]:enabled').waitFor()
      await p.locator('[data-test=share-useuser]').click()
      const some = await pick(p, '[data-test=share-users]', 'm19', 'm1900')
      assert.equal(await some.count(), 1)
      await shot(`picker-2000-users-${size}`, p)
      await (await pick(p, '[data-test=share-users]', want, want)).click()
      await p.locator('[data-test=share-users] .ant-select-selection-item', { hasText: want }).waitFor()
      // The list closes when the dialog's title is clicked.
      await p.locator('.ant-modal-title', { hasText: '分享' }).click()
      await p.locator('.ant-select-dropdown:visible').waitFor({ state: 'hidden' })
      const saved = p.waitForRequest((r) => /\/api\/file\/setshare$/.test(r.url()))
      await p.locator('[data-test=share-save]').click()
      assert.deepEqual((await saved).postDataJSON().userid, [id])
      await p.locator('[data-test=share-link]').waitFor()
      await p.locator('.ant-modal-wrap:visible .ant-modal-close').last().click()
      // A library grant to one of them.
      if (!sql("select id from dravo_library where name='团队资料'")) assert.equal((await api(p, '/api/library/save', { name: '团队资料' })).status, 1)
      await p.goto(server.base + '/library')
      await p.locator('[data-test="lib-grants-团队资料"]').click()
      await p.locator('[data-test=grant-add-user]:enabled').waitFor()
      await (await pick(p, '[data-test=grant-user]', want, want)).click()
      await p.locator('[data-test=grant-add-user]').click()
      await p.locator(`[data-test="grant-${want}"]`).waitFor()
      await p.locator('.ant-modal-wrap:visible .ant-modal-close').last().click()
    }, { part: 'pickers' })
  }
  step('desk: the orders panel filters by a user found by what is typed', async () => {
    const p = (lastPage = pages.desk)
    await p.goto(server.base + '/setting/zarn')
    await openTab(p, '订单管理')
    await p.locator('[data-test=order-user]').waitFor()
    await (await pick(p, '[data-test=order-user]', 'm2999', 'm2999')).click()
    await p.locator('[data-test=order-user] .ant-select-selection-item', { hasText: 'm2999' }).waitFor()
  }, { part: 'pickers' })

  // Item 3: a change in one tab shows in the other; a tab shown again reads its list again.
  for (const [size] of WINDOWS) {
    step(`${size}: two tabs of one user agree on renames, new folders and deletes`, async () => {
      const a = (lastPage = pages[size])
      const b = watch(await a.context().newPage())
      try {
        await openFiles(a)
        await openFiles(b)
        const was = size === 'desk' ? '甲.txt' : '乙.txt'
        const now = `改名-${size}.txt`
        await row(a, was).locator('.files-pick').click()
        await a.locator('[data-test=act-rename]').click()
        // The dialog selects the name up to its extension; the new name is typed over all of it.
        await a.waitForFunction(() => { const e = document.activeElement; return e && e.matches('[data-test=name-input]') && e.selectionEnd > 0 })
        await a.locator('[data-test=name-input]').fill(now)
        await a.locator('[data-test=name-input]').press('Enter')
        await row(b, now).waitFor()
        await row(b, was).waitFor({ state: 'detached' })
        await a.locator('[data-test=new-folder]').click()
        await a.locator('[data-test=name-input]').fill(`新夹-${size}`)
        await a.locator('[data-test=name-input]').press('Enter')
        await row(b, `新夹-${size}`).waitFor()
        await row(a, `新夹-${size}`).locator('.files-pick').click()
        await a.locator('[data-test=act-delete]').click()
        await a.locator('.ant-modal-confirm .ant-btn-primary').click()
        await row(b, `新夹-${size}`).waitFor({ state: 'detached' })
        // Made by another device: the tab reads its list when it is shown again.
        assert.equal((await api(a, '/api/file/addnewfile', { name: `远端-${size}.txt`, p_file_id: 'root', driveid: '1' })).status, 1)
        await b.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))
        await row(b, `远端-${size}.txt`).waitFor()
        lastPage = b
        await shot(`two-tabs-${size}`, b)
      } finally {
        await b.close()
      }
    }, { part: 'tabs' })
  }

  // Item 5: places in the address.
  for (const [size] of WINDOWS) {
    step(`${size}: a settings section, a chat conversation and the album's kind survive a reload and Back`, async () => {
      const p = (lastPage = pages[size])
      await p.goto(server.base + '/setting/set')
      await p.locator('[data-test=set-domain-title]').waitFor()
      await openTab(p, '邮件设置')
      await p.waitForURL(/tab=smtp/)
      await p.reload()
      await p.locator('.ant-tabs-tab-active', { hasText: '邮件设置' }).waitFor()
      await p.goto(server.base + '/files')
      await p.goBack()
      await p.waitForURL(/tab=smtp/)
      await p.locator('.ant-tabs-tab-active', { hasText: '邮件设置' }).waitFor()
      // The conversation: opened from the list, kept by a reload and by Back from elsewhere.
      await p.goto(server.base + `/chat?user=${ids.bob}`)
      await p.locator('[data-test=chat-title]', { hasText: 'bob' }).waitFor()
      await p.reload()
      await p.locator('[data-test=chat-title]', { hasText: 'bob' }).waitFor()
      await p.goto(server.base + '/files')
      await p.goBack()
      await p.locator('[data-test=chat-title]', { hasText: 'bob' }).waitFor()
      // The album's kind.
      await p.goto(server.base + '/album')
      await p.locator('[data-test=album-kind]').getByText('视频', { exact: true }).click()
      await p.waitForURL(/kind=video/)
      await p.reload()
      await p.locator('[data-test=album-kind] .ant-radio-button-wrapper-checked', { hasText: '视频' }).waitFor()
    }, { part: 'places' })
  }

  // Item 7.
  for (const [size, window] of WINDOWS) {
    step(`${size}: a screen that cannot be fetched says so and opens once the server answers`, async () => {
      const p = (lastPage = pages[size])
      await openFiles(p)
      // The server's files are unreachable until the test lets them through.
      const down = (route) => route.abort('connectionrefused')
      await p.route('**/assets/assets/**', down)
      try {
        if (window.touch) {
          await p.locator('[data-test=menu-toggle]').tap()
          await p.locator('.frame-sider.open .frame-menu a[href="/devices"]').tap()
        } else await p.locator('.frame-menu a[href="/devices"]').click()
        await toastOf(p, '无法连接服务器').waitFor()
        assert.equal(new URL(p.url()).pathname, '/files')
      } finally {
        await p.unroute('**/assets/assets/**', down)
      }
      await p.waitForURL((u) => u.pathname === '/devices')
      await p.locator('.frame-page-title', { hasText: '设备管理' }).waitFor()
    }, { part: 'small' })

    step(`${size}: lists that are loading say 加载中`, async () => {
      const p = (lastPage = pages[size])
      const held = []
      const hold = (route) => new Promise((r) => held.push(() => r(route.continue())))
      for (const [route, ready, check] of [
        ['**/api/file/list', () => p.locator('[data-test=files-count]', { hasText: '加载中' }), () => p.locator('[data-test=files-count]', { hasText: '共' })],
        ['**/api/file/sharelist', () => p.locator('[data-test=share-table]', { hasText: '加载中' }), () => p.locator('[data-test=share-table]', { hasText: '暂无数据' })],
      ]) {
        await p.route(route, hold)
        await p.goto(server.base + (route.includes('share') ? '/myshare' : '/files?drive=1'))
        await ready().waitFor()
        assert.equal(await p.getByText('暂无数据').count(), 0)
        held.splice(0).forEach((go) => go())
        await p.unroute(route, hold)
        await check().waitFor()
      }
    }, { part: 'small' })

    step(`${size}: a user without the assistant's rule is told which rule is missing`, async () => {
      const p = (lastPage = pages[size])
      if (!ids.plain) {
        const group = await api(p, '/api/set/savegroup', { title: '无助手组', pid: 0, status: 1 })
        assert.equal(group.status, 1)
        const gid = sql("select id from dravo_auth_group where title='无助手组'")
        assert.equal((await api(p, '/api/set/adduser', { username: 'plain', email: 'plain@dravo.test', password: 'Plain#pass1', groupids: [gid], status: 1, capacity: 1, unit: 'GB', ployid: 1 })).msg, '添加用户成功')
        ids.plain = true
      }
      const other = await startBrowser({ window })
      try {
        const q = watch(other.context.pages()[0] || (await other.context.newPage()))
        await signIn(q, { name: 'plain', password: 'Plain#pass1' })
        await q.goto(server.base + '/assistant')
        const said = q.locator('[data-test=no-right]')
        await said.waitFor()
        assert.match(await said.textContent(), /没有使用智能助手的权限.*“助手”权限/)
        assert.equal(await q.locator('[data-test=llm-send]').count(), 0)
      } finally {
        await other.stop()
      }
    }, { part: 'small' })
  }

  // axe-core over the main screens, at both sizes; the counts are printed and kept beside the
  // pictures, and none may be serious or critical.
  step('axe-core finds no serious or critical fault on the main screens', async () => {
    const p = pages.desk
    assert.equal((await api(p, '/api/file/addnewfile', { name: '说明.txt', p_file_id: 'root', driveid: '1' })).status, 1)
    const made = await api(p, '/api/file/list', { driveid: '1', p_file_id: 'root', page: 1, limit: 10 })
    const file = made.data.find((f) => f.name === '说明.txt')
    assert.equal((await api(p, '/api/file/setshare', { fileids: [file.file_id], driveid: '1', linkshare: 1, youxiaoqi: 0 })).status, 1)
    assert.equal((await api(p, '/api/library/save', { name: '项目资料' })).status, 1)
    const screens = [
      ['files', '/files', '[data-test=files-count]:has-text("共")'],
      ['shares', '/myshare', '[data-test=share-table] .ant-table-row'],
      ['libraries', '/library', '.ant-table-row'],
      ['chat', '/chat', '[data-test=tab-convs]'],
      ['settings', '/setting/set', '[data-test=set-domain-title]'],
      ['users', '/setting/user', '.ant-table-row'],
      ['login', '/login', 'input'],
    ]
    const counts = {}
    const faults = []
    for (const [size] of WINDOWS) {
      const q = pages[size]
      lastPage = q
      for (const [name, route, ready] of screens) {
        if (name === 'login') await q.context().clearCookies()
        if (name === 'login') await q.evaluate(() => localStorage.clear())
        await q.goto(server.base + route)
        await q.locator(ready).first().waitFor()
        await q.waitForFunction(() => !document.querySelector('.ant-spin-spinning, .ant-table-placeholder .ant-spin'))
        await q.addScriptTag({ path: AXE })
        const found = await q.evaluate(async () => {
          const r = await window.axe.run(document, { resultTypes: ['violations'] })
          return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')), why: v.nodes[0].failureSummary.replace(/\s+/g, ' ').slice(0, 160) }))
        })
        counts[`${size} ${name}`] = found.reduce((n, v) => n + v.nodes.length, 0)
        for (const v of found) faults.push(`${size} ${name}: ${v.id} (${v.impact}) ${v.nodes.length}: ${v.nodes.slice(0, 4).join(', ')} (${v.why})`)
      }
      await signIn(q, ADMIN)
    }
    console.log('axe serious+critical nodes per screen: ' + JSON.stringify(counts))
    fs.mkdirSync(shotsDir, { recursive: true })
    fs.writeFileSync(path.join(shotsDir, 'axe-counts.json'), JSON.stringify({ counts, faults }, null, 2))
    assert.deepEqual(faults, [])
  }, { part: 'axe' })
})
