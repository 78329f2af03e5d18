// The chat screen against the real server, two people in two browsers: a
// conversation found by search, a message typed by one appearing live on the
// other's screen with an unread mark that opening clears, read marks on both
// copies, older pages fetched on scrolling upward, hostile text shown inert,
// hide and clear, and the screen at phone width.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, stepsInOrder, windowWidth } from './harness.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const BOB = { name: 'bob', password: 'Bob#pass1' }
const HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>'

describe('chat screen (dravo binary)', { concurrency: false }, () => {
  let server
  let first
  let second
  let alice
  let bob
  const pageErrors = []

  before(async () => {
    server = await startServer()
    first = await startBrowser()
    second = await startBrowser()
    alice = first.context.pages()[0] || (await first.context.newPage())
    bob = second.context.pages()[0] || (await second.context.newPage())
    for (const p of [alice, bob]) {
      p.setDefaultTimeout(20000)
      p.on('pageerror', (e) => pageErrors.push(e.message))
    }
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (first) await first.stop()
    if (second) await second.stop()
    if (server) await server.stop()
  })

  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    for (const [who, p] of [['alice', alice], ['bob', bob]]) {
      await p.screenshot({ path: path.join(shotsDir, `${name.replace(/[^a-z0-9]+/gi, '-')}-${who}.png`) }).catch(() => {})
    }
  }

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => alice, timeout: 120000, shotEach: true })

  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  // Polls a query until it answers the expected text: the server writes after the frame left.
  async function sqlBecomes(statement, expected) {
    for (;;) {
      const got = sql(statement)
      if (got === expected) return
      await new Promise((r) => setTimeout(r, 50))
      if (failed()) throw new Error(`${statement}: ${got}`)
    }
  }
  const conv = (p, name, unread = '') => p.locator(`[data-test="conv-${name}"]${unread && `[data-unread="${unread}"]`}`)
  const texts = (p) => p.locator('[data-test=chat-text]')
  // The unread mark of the side menu's chat entry (a folded menu's tooltip repeats the entry's label).
  const unreadMark = (p) => p.locator('.frame-menu [data-test=chat-unread]')
  // Painted where a person looks: in the window, and neither transparent nor hidden itself or
  // through an ancestor (a locator's visibility counts those as visible).
  async function painted(locator, what) {
    const got = await locator.evaluate((el) => {
      const r = el.getBoundingClientRect()
      let hidden = ''
      for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
        const st = getComputedStyle(e)
        if (Number(st.opacity) === 0 || st.visibility === 'hidden') hidden = String(e.className) || e.tagName
      }
      return { width: r.width, height: r.height, inside: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight, hidden }
    })
    assert.ok(got.width > 0 && got.height > 0 && got.inside && !got.hidden, `${what} is not seen: ${JSON.stringify(got)}`)
  }

  async function signIn(p, who) {
    await p.goto(server.base + '/login')
    await p.getByLabel('用户名 / 邮箱 / 手机号').fill(who.name)
    await p.getByLabel('密码', { exact: true }).fill(who.password)
    await p.getByRole('button', { name: '登录' }).click()
    await p.waitForURL(server.base + '/')
  }
  async function openChat(p) {
    await p.locator('.frame-menu').getByText('即时通讯', { exact: true }).click()
    await p.waitForURL(/\/chat$/)
    await p.locator('[data-test=socket-state]', { hasText: '已连接' }).waitFor()
  }
  // The search runs as the name is typed: no Enter is pressed.
  async function findAndOpen(p, name) {
    const box = p.getByPlaceholder('搜索联系人和聊天记录')
    await box.fill(name)
    await p.locator(`[data-test="hit-${name}"]`).click()
    await p.locator('[data-test=chat-title]', { hasText: name }).waitFor()
  }
  // Scrolls the open history up until its first message is loaded.
  async function scrollToStart(p) {
    const history = p.locator('[data-test=chat-history]')
    while ((await p.locator('[data-test=chat-start]').count()) === 0) {
      const before = Number(await history.getAttribute('data-loaded'))
      await history.evaluate((el) => (el.scrollTop = 0))
      await p.waitForFunction(
        (n) => Number(document.querySelector('[data-test=chat-history]').dataset.loaded) > n || document.querySelector('[data-test=chat-start]'),
        before,
      )
    }
  }
  // Every text of the open history in screen order. Only the rows near the view
  // are in the page, so the history is read while stepping down from its top.
  function historyTexts(p) {
    return p.locator('[data-test=chat-history]').evaluate(async (el) => {
      const seen = new Map()
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      el.scrollTop = 0
      for (;;) {
        await frame()
        for (const row of el.querySelectorAll('[data-test=chat-msg]')) {
          const t = row.querySelector('[data-test=chat-text]')
          if (t && !seen.has(row.dataset.id)) seen.set(row.dataset.id, t.textContent)
        }
        if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) break
        el.scrollTop += Math.max(50, el.clientHeight / 2)
      }
      return [...seen.values()]
    })
  }
  async function type(p, text) {
    await p.getByPlaceholder('输入消息，Enter 发送，Shift+Enter 换行').fill(text)
    await p.locator('[data-test=chat-send]').click()
  }

  let aliceId
  let bobId
  let startedAt
  step('the administrator switches chat on for any account and adds a second user; both sign in', async () => {
    const install = await alice.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    await signIn(alice, ADMIN)
    const token = await alice.evaluate(() => localStorage.getItem('token'))
    const auth = { Authorization: 'Bearer ' + token }
    const cfg = (await (await alice.request.post(server.base + '/api/set/setting', { headers: auth, data: {} })).json()).data
    const d = cfg.domain || {}
    const params = {
      domain_title: d.title || '', domain_url: d.url || '', domain_keywords: d.keywords || '', domain_description: d.description || '',
      domain_icp: d.icp || '', timecycle: cfg.timecycle || '', reguser: cfg.reguser || '0', office_view_type: cfg.office?.view_type || '',
      office_view_url: cfg.office?.view_url || '', office_view_token: '', tmppath: cfg.tmppath || '', thumbpath: cfg.thumbpath || '',
      librarypath: cfg.librarypath || '', backgroundpath: cfg.backgroundpath || '', chatenable: true, chattype: 1,
    }
    const saved = await alice.request.post(server.base + '/api/set/savesetting', { headers: auth, data: { leixing: 'custom', params } })
    assert.equal((await saved.json()).status, 1)
    const made = await alice.request.post(server.base + '/api/set/adduser', {
      headers: auth,
      data: { username: BOB.name, email: 'bob@dravo.test', password: BOB.password, groupids: ['1'], status: 1, capacity: 1, unit: 'GB', ployid: 1 },
    })
    assert.equal((await made.json()).msg, '添加用户成功')
    aliceId = sql(`select id from dravo_users where username='${ADMIN.name}'`)
    bobId = sql(`select id from dravo_users where username='${BOB.name}'`)
    await alice.reload()
    await openChat(alice)
    await signIn(bob, BOB)
    await openChat(bob)
    await bob.locator('.chat-empty', { hasText: '暂无会话' }).waitFor()
  })

  step('a message found by search and typed by one appears live for the other with an unread mark that opening clears', async () => {
    await findAndOpen(alice, BOB.name)
    startedAt = Math.floor(Date.now() / 1000)
    await type(alice, HOSTILE)
    await texts(alice).last().filter({ hasText: HOSTILE }).waitFor()

    // Bob has no row for this conversation yet: the frame makes the screen fetch the list.
    const row = conv(bob, ADMIN.name)
    await conv(bob, ADMIN.name, '1').waitFor()
    assert.equal(await row.locator('[data-test=conv-last]').textContent(), HOSTILE)
    await sqlBecomes(`select count(*) from dravo_chat_message where message='${HOSTILE.replace(/'/g, "''")}' and hasread=0`, '2')
    const [sent] = sql(`select recenttime from dravo_chat_message where uid=${aliceId} and touid=${bobId}`).split('\n')
    assert.ok(Number(sent) >= startedAt - 1 && Number(sent) <= Math.floor(Date.now() / 1000), `recenttime ${sent} is the client's clock in seconds`)

    // The menu shows the mark on other screens too.
    await bob.locator('.frame-menu').getByText('首页', { exact: true }).click()
    await unreadMark(bob).waitFor()
    await painted(unreadMark(bob), 'the unread mark')
    // The menu folded to its icons in a narrow window shows it as well.
    if (windowWidth > 860) {
      await bob.setViewportSize({ width: 860, height: 860 })
      await bob.locator('.frame-menu.collapsed').waitFor()
      await painted(unreadMark(bob), 'the unread mark on the folded menu')
      await shot('unread-mark-folded-menu')
      await bob.setViewportSize({ width: windowWidth, height: 860 })
      await bob.locator('.frame-menu:not(.collapsed)').waitFor()
    }
    await openChat(bob)
    await conv(bob, ADMIN.name).click()
    await texts(bob).filter({ hasText: HOSTILE }).waitFor()
    await conv(bob, ADMIN.name, '0').waitFor()
    await unreadMark(bob).waitFor({ state: 'detached' })
    await sqlBecomes(`select count(*) from dravo_chat_message where hasread=0`, '0')
    // The hostile text is shown, not run.
    assert.equal(await bob.locator('[data-test=chat-history] img, [data-test=chat-history] script').count(), 0)
    assert.equal(await bob.evaluate(() => window.__pwned), undefined)

    // With the conversation open, a reply comes back live and the other side marks it read.
    await type(bob, '收到\n第二行')
    await texts(alice).filter({ hasText: '收到' }).waitFor()
    assert.equal(await texts(alice).last().textContent(), '收到\n第二行')
    await sqlBecomes(`select count(*) from dravo_chat_message where hasread=0`, '0')
  })

  step('a long history opens on its newest page and fetches older pages on scrolling upward, in order', async () => {
    // Thirty more messages from Alice's connection, then Bob reopens the conversation.
    await alice.evaluate(async ({ touid, count }) => {
      const ws = new WebSocket(`ws://${location.host}/ws`, [localStorage.getItem('token')])
      await new Promise((r, j) => ((ws.onopen = r), (ws.onerror = j)))
      for (let i = 1; i <= count; i++) ws.send(JSON.stringify({ type: 'chatmsg', touid, message: `第${i}条`, recenttime: String(Math.floor(Date.now() / 1000)) }))
      // Kept open: closing could drop frames still queued.
      window.__chatSender = ws
    }, { touid: bobId, count: 30 })
    await texts(bob).filter({ hasText: /^第30条$/ }).waitFor()
    await sqlBecomes(`select count(*) from dravo_chat_message where uid=${bobId}`, '32')
    await bob.reload()
    await conv(bob, ADMIN.name).click()
    await texts(bob).filter({ hasText: /^第30条$/ }).waitFor()
    assert.equal(await texts(bob).filter({ hasText: HOSTILE }).count(), 0, 'the first page holds only the newest messages')
    await scrollToStart(bob)
    const all = await historyTexts(bob)
    assert.deepEqual(all, [HOSTILE, '收到\n第二行', ...Array.from({ length: 30 }, (_, i) => `第${i + 1}条`)])
  })

  step('hiding keeps the history, clearing removes only the caller\'s copies', async () => {
    await conv(bob, ADMIN.name).locator(`[data-test="conv-menu-${ADMIN.name}"]`).click()
    await bob.locator('[data-test=conv-hide]:visible').click()
    await bob.locator('.ant-modal-confirm:visible').getByRole('button', { name: /^确\s*定$/ }).click()
    await conv(bob, ADMIN.name).waitFor({ state: 'detached' })
    await sqlBecomes(`select count(*) from dravo_chat_msglist where uid=${bobId}`, '0')
    assert.equal(sql(`select count(*) from dravo_chat_message where uid=${bobId}`), '32')

    await conv(alice, BOB.name).locator(`[data-test="conv-menu-${BOB.name}"]`).click()
    await alice.locator('[data-test=conv-clear]:visible').click()
    await alice.locator('.ant-modal-confirm:visible').getByRole('button', { name: /^确\s*定$/ }).click()
    await conv(alice, BOB.name).waitFor({ state: 'detached' })
    await sqlBecomes(`select count(*) from dravo_chat_message where uid=${aliceId}`, '0')
    assert.equal(sql(`select count(*) from dravo_chat_message where uid=${bobId}`), '32')
  })

  step('at phone width the list and the open conversation take the screen in turn', async () => {
    await findAndOpen(alice, BOB.name)
    await type(alice, '手机上看')
    await alice.setViewportSize({ width: 390, height: 780 })
    await alice.locator('[data-test=chat-back]').click()
    await conv(alice, BOB.name).waitFor()
    assert.equal(await alice.locator('[data-test=chat-pane]').count(), 0)
    await conv(alice, BOB.name).click()
    await texts(alice).filter({ hasText: '手机上看' }).waitFor()
    assert.equal(await conv(alice, BOB.name).isVisible(), false)
    assert.deepEqual(pageErrors, [])
  })
})
