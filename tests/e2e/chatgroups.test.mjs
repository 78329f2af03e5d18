// The chat screen's people and groups against the real server, three people in
// three browsers: friend requests refused and accepted, a message live with an
// unread mark, pictures, uploads and drive files sent and downloaded byte for
// byte, delete and recall, a group made from the picker, renamed, a member
// removed and the group dissolved (each seen live by the others), the
// department tree of organisation mode, hostile texts inert, phone width, and a
// history of 10,000 messages opened and scrolled to its first message.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { PNG } from 'pngjs'
import { startServer, startBrowser, shotsDir, inPart, stepsInOrder } from './harness.mjs'
import { toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const BOB = { name: 'bob', password: 'Bob#pass1' }
const CAROL = { name: 'carol', password: 'Carol#pass1' }
const HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>'
const HOSTILE_NAME = '<img src=x onerror=window.__pwned=3>.txt'
const LONG = 10000

describe('chat people and groups (dravo binary)', { concurrency: false }, () => {
  let server
  const browsers = []
  let alice
  let bob
  let carol
  const pageErrors = []

  before(async () => {
    server = await startServer()
    const pages = []
    for (let i = 0; i < 3; i++) {
      const b = await startBrowser()
      browsers.push(b)
      const p = b.context.pages()[0] || (await b.context.newPage())
      p.setDefaultTimeout(30000)
      p.on('pageerror', (e) => pageErrors.push(e.message))
      pages.push(p)
    }
    ;[alice, bob, carol] = pages
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    for (const b of browsers) await b.stop()
    if (server) await server.stop()
  })

  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    for (const [who, p] of [['alice', alice], ['bob', bob], ['carol', carol]]) {
      await p.screenshot({ path: path.join(shotsDir, `${name.replace(/[^a-z0-9]+/gi, '-')}-${who}.png`) }).catch(() => {})
    }
  }

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => alice, timeout: 180000, shotEach: true })

  const db = () => path.join(server.home, 'data/dravo.db')
  const sql = (statement) => execFileSync('sqlite3', [db(), statement], { encoding: 'utf8' }).trim()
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
  const fileRow = (p, name) => p.locator('[data-test=chat-msg]', { has: p.locator('[data-test=chat-file]', { hasText: name }) })
  const toast = (p, text) => toastOf(p, text)
  const confirm = (p) => p.locator('.ant-modal-confirm:visible').getByRole('button', { name: /^确\s*定$/ }).click()

  let auth
  async function api(route, data) {
    const reply = await (await alice.request.post(server.base + route, { headers: auth, data })).json()
    assert.equal(reply.status, 1, `${route}: ${JSON.stringify(reply)}`)
    return reply
  }
  async function chatType(type) {
    const cfg = (await api('/api/set/setting', {})).data
    const d = cfg.domain || {}
    await api('/api/set/savesetting', {
      leixing: 'custom',
      params: {
        domain_title: d.title || '', domain_url: d.url || '', domain_keywords: d.keywords || '', domain_description: d.description || '',
        domain_icp: d.icp || '', timecycle: cfg.timecycle || '', reguser: cfg.reguser || '0', office_view_type: cfg.office?.view_type || '',
        office_view_url: cfg.office?.view_url || '', office_view_token: '', tmppath: cfg.tmppath || '', thumbpath: cfg.thumbpath || '',
        librarypath: cfg.librarypath || '', backgroundpath: cfg.backgroundpath || '', chatenable: true, chattype: type,
      },
    })
  }

  async function expectSoon(check) {
    while (!(await check())) await new Promise((r) => setTimeout(r, 100))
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
  async function type(p, text) {
    await p.getByPlaceholder('输入消息，Enter 发送，Shift+Enter 换行').fill(text)
    await p.locator('[data-test=chat-send]').click()
  }
  async function download(p, row) {
    const [file] = await Promise.all([p.waitForEvent('download'), row.locator('[data-test=chat-download]').click()])
    return fs.readFileSync(await file.path())
  }
  // Scrolls the open history up, page by page, until its first message is
  // loaded; in the page itself, so only the screen's own work is timed.
  function scrollToStart(p) {
    return p.locator('[data-test=chat-history]').evaluate(async (el) => {
      const frame = () => new Promise((r) => requestAnimationFrame(r))
      while (!document.querySelector('[data-test=chat-start]')) {
        const before = Number(el.dataset.loaded)
        el.scrollTop = 0
        while (Number(el.dataset.loaded) === before && !document.querySelector('[data-test=chat-start]')) await frame()
      }
      el.scrollTop = 0
    })
  }

  let ids
  step('chat is switched on in friends mode, with a department and three people signed in', async () => {
    const install = await alice.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    await signIn(alice, ADMIN)
    auth = { Authorization: 'Bearer ' + (await alice.evaluate(() => localStorage.getItem('token'))) }
    await chatType(0)
    await api('/api/set/savegroup', { id: 0, pid: 1, title: '研发部', status: 1 })
    const dept = sql("select id from dravo_auth_group where title='研发部'")
    for (const [who, groupids] of [[BOB, ['1']], [CAROL, ['1', dept]]]) {
      await api('/api/set/adduser', { username: who.name, email: `${who.name}@dravo.test`, password: who.password, groupids, status: 1, capacity: 1, unit: 'GB', ployid: 1 })
    }
    ids = Object.fromEntries([ADMIN, BOB, CAROL].map((u) => [u.name, sql(`select id from dravo_users where username='${u.name}'`)]))
    await alice.reload()
    await openChat(alice)
    await signIn(bob, BOB)
    await openChat(bob)
    await signIn(carol, CAROL)
    await openChat(carol)
  })

  async function ask(p, name) {
    await p.locator('[data-test=tab-contacts]').click()
    const find = p.getByPlaceholder('输入完整的用户名或邮箱添加好友')
    await find.fill(name)
    await find.press('Enter')
    await p.locator('[data-test=friend-found]', { hasText: name }).locator('[data-test=friend-ask]').click()
    await toast(p, '申请发送成功').waitFor()
  }
  // The page coming back to the front, as when its person returns from another window.
  const focusAgain = (p) => p.evaluate(() => window.dispatchEvent(new Event('focus')))
  const friendRows = (a, b) => sql(`select count(*) from dravo_chat_friends where (uid=${a} and friendid=${b}) or (uid=${b} and friendid=${a})`)

  step('a friend request reaches the addressee live; refused it makes nobody friends, accepted it makes both', async () => {
    for (const p of [bob, carol]) await p.locator('[data-test=tab-contacts]').click()
    await ask(alice, BOB.name)
    await ask(alice, CAROL.name)
    // Each request arrives on the open contacts without a reload.
    for (const p of [bob, carol]) await p.locator(`[data-test="request-${ADMIN.name}"] [data-test=request-accept]`).waitFor()

    await carol.locator(`[data-test="request-${ADMIN.name}"] [data-test=request-refuse]`).click()
    await carol.locator(`[data-test="request-${ADMIN.name}"] [data-test=request-status]`, { hasText: '已拒绝' }).waitFor()
    assert.equal(friendRows(ids.admin, ids.carol), '0')

    await bob.locator(`[data-test="request-${ADMIN.name}"] [data-test=request-accept]`).click()
    await bob.locator(`[data-test="request-${ADMIN.name}"] [data-test=request-status]`, { hasText: '已同意' }).waitFor()
    await bob.locator(`[data-test="contact-${ADMIN.name}"]`).waitFor()
    assert.equal(friendRows(ids.admin, ids.bob), '2')

    // Asked again, Carol accepts.
    await ask(alice, CAROL.name)
    await carol.locator(`[data-test="request-${ADMIN.name}"] [data-test=request-accept]`).first().waitFor()
    await carol.locator(`[data-test="request-${ADMIN.name}"] [data-test=request-accept]`).click()
    await carol.locator(`[data-test="contact-${ADMIN.name}"]`).waitFor()
    assert.equal(friendRows(ids.admin, ids.carol), '2')
    // No frame tells the asker of an acceptance: her open contacts are read again when the page
    // regains focus, without a reload.
    await focusAgain(alice)
    for (const name of [BOB.name, CAROL.name]) await alice.locator(`[data-test="contact-${name}"]`).waitFor()
  }, { part: ['files', 'groups', 'history'] })

  step('a message typed by a friend appears live with an unread mark that opening clears; hostile text stays text', async () => {
    await bob.locator(`[data-test="contact-${ADMIN.name}"]`).click()
    await bob.locator('[data-test=chat-title]', { hasText: ADMIN.name }).waitFor()
    await alice.locator('[data-test=tab-convs]').click()
    await type(bob, '你好')
    await conv(alice, BOB.name, '1').waitFor()
    await conv(alice, BOB.name).click()
    await texts(alice).filter({ hasText: '你好' }).waitFor()
    await conv(alice, BOB.name, '0').waitFor()
    await sqlBecomes(`select count(*) from dravo_chat_message where hasread=0`, '0')

    await type(alice, HOSTILE)
    await texts(bob).filter({ hasText: HOSTILE }).waitFor()
    // Sent within 300 seconds of the conversation's last message, it carries that message's "recenttime".
    await sqlBecomes(`select count(*) from dravo_chat_message where message='${HOSTILE.replace(/'/g, "''")}'`, '2')
    assert.equal(sql(`select count(distinct recenttime) from dravo_chat_message where message in ('你好', '${HOSTILE.replace(/'/g, "''")}')`), '1')
    assert.equal(await bob.locator('[data-test=chat-history] img, [data-test=chat-history] script').count(), 0)
    assert.equal(await bob.evaluate(() => window.__pwned), undefined)
  }, { part: ['files', 'history'] })

  const picture = (() => {
    const png = new PNG({ width: 64, height: 40 })
    for (let i = 0; i < png.data.length; i += 4) png.data.set([200, 40, 40, 255], i)
    return PNG.sync.write(png)
  })()
  const payload = crypto.randomBytes(300 * 1024 + 7)
  const note = '网盘里的文件\nline two\n'

  step('files: an upload shows its progress, a picture its preview, an upload and a drive file download with the same bytes', async () => {
    // The upload is held back once so its progress can be seen.
    let release
    const held = new Promise((r) => (release = r))
    await alice.route('**/api/chat/uploadchatfile', async (route) => {
      await held
      await route.continue()
    }, { times: 1 })
    await alice.locator('[data-test=chat-file-input]').setInputFiles({ name: 'data.bin', mimeType: 'application/octet-stream', buffer: payload })
    await fileRow(alice, 'data.bin').locator('[data-test=chat-progress]').waitFor()
    release()
    await fileRow(alice, 'data.bin').locator('[data-test=chat-download]').waitFor()
    assert.equal(await fileRow(alice, 'data.bin').locator('[data-test=chat-progress]').count(), 0)

    await alice.locator('[data-test=chat-file-input]').setInputFiles([
      { name: 'red.png', mimeType: 'image/png', buffer: picture },
      { name: HOSTILE_NAME, mimeType: 'text/plain', buffer: Buffer.from('x') },
      { name: 'report.docx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK office') },
    ])
    await fileRow(bob, 'red.png').locator('[data-test=chat-picture]').waitFor()
    await bob.waitForFunction(() => {
      const img = document.querySelector('[data-test=chat-picture]')
      return img && img.complete && img.naturalWidth > 0
    })
    await fileRow(bob, HOSTILE_NAME).waitFor()
    assert.deepEqual(await download(bob, fileRow(bob, 'data.bin')), payload)
    // An office document is handed to the office preview page.
    const office = await fileRow(bob, 'report.docx').locator('[data-test=chat-office]').getAttribute('href')
    const handed = await bob.request.get(server.base + office, { maxRedirects: 0 })
    assert.equal(handed.status(), 302)
    assert.match(handed.headers().location, /\/chatofficepreview\?msgid=\d+&file=/)

    // A drive file, chosen in the folder picker.
    const drive = (await (await alice.request.post(server.base + '/api/file/getdrivelist', { headers: auth, data: {} })).json()).data[0]
    const made = await api('/api/file/addnewfile', { name: 'note.txt', p_file_id: 'root', driveid: String(drive.id) })
    await api('/api/file/saveeditor', { driveid: String(drive.id), fileid: made.fileid, content: note })
    await alice.locator('[data-test=chat-drive]').click()
    const picker = alice.locator('.ant-modal:visible', { has: alice.locator('.ant-tree') })
    // The tree may still be opening its first level: the choice is clicked until it holds.
    const entry = picker.locator('.ant-tree-node-content-wrapper', { hasText: 'note.txt' })
    const chosen = picker.locator('.ant-tree-node-selected', { hasText: 'note.txt' })
    await expectSoon(async () => {
      if (!(await chosen.count())) await entry.click()
      return (await chosen.count()) === 1
    })
    await picker.getByRole('button', { name: /^确\s*定$/ }).click()
    await fileRow(bob, 'note.txt').locator('[data-test=chat-download]').waitFor()
    assert.equal((await download(bob, fileRow(bob, 'note.txt'))).toString(), note)

    // Names of files are shown as text too.
    assert.equal(await bob.locator('[data-test=chat-history] img:not([data-test=chat-picture]), [data-test=chat-history] script').count(), 0)
    assert.equal(await bob.evaluate(() => window.__pwned), undefined)
  }, { part: 'files' })

  step('recalling an own upload takes it from both sides and from the disk; deleting a text takes only the caller\'s copy', async () => {
    const uri = sql(`select fileuri from dravo_chat_message where uid=${ids.admin} and filename='data.bin'`)
    assert.ok(fs.existsSync(path.isAbsolute(uri) ? uri : path.join(server.home, uri)), uri)
    await fileRow(alice, 'data.bin').locator('[data-test=msg-menu]').click()
    await alice.locator('[data-test=msg-delete]:visible', { hasText: '撤回' }).click()
    await confirm(alice)
    await fileRow(alice, 'data.bin').waitFor({ state: 'detached' })
    await sqlBecomes(`select count(*) from dravo_chat_message where filename='data.bin'`, '0')
    assert.equal(fs.existsSync(path.isAbsolute(uri) ? uri : path.join(server.home, uri)), false)

    const row = bob.locator('[data-test=chat-msg]', { has: bob.locator('[data-test=chat-text]', { hasText: '你好' }) })
    await row.locator('[data-test=msg-menu]').click()
    await bob.locator('[data-test=msg-delete]:visible', { hasText: '删除' }).click()
    await confirm(bob)
    await row.waitFor({ state: 'detached' })
    await sqlBecomes(`select group_concat(uid) from dravo_chat_message where message='你好'`, ids.admin)

    // Bob's open screen still shows the recalled file (no frame tells of a recall): its download
    // reads the conversation again first, says "已撤回" and drops the row instead of fetching.
    let fetched = false
    bob.on('download', () => (fetched = true))
    await fileRow(bob, 'data.bin').locator('[data-test=chat-download]').click()
    await toast(bob, '已撤回').waitFor()
    await fileRow(bob, 'data.bin').waitFor({ state: 'detached' })
    assert.equal(fetched, false)
    // Another recalled upload leaves Bob's screen when the page regains focus.
    await alice.locator('[data-test=chat-file-input]').setInputFiles({ name: 'gone.txt', mimeType: 'text/plain', buffer: Buffer.from('soon gone') })
    await fileRow(bob, 'gone.txt').locator('[data-test=chat-download]').waitFor()
    await fileRow(alice, 'gone.txt').locator('[data-test=msg-menu]').click()
    await alice.locator('[data-test=msg-delete]:visible', { hasText: '撤回' }).click()
    await confirm(alice)
    await fileRow(alice, 'gone.txt').waitFor({ state: 'detached' })
    // The conversation list no longer shows the recalled file as the last message.
    assert.doesNotMatch(await conv(alice, BOB.name).locator('[data-test=conv-last]').textContent(), /gone\.txt/)
    await sqlBecomes(`select count(*) from dravo_chat_message where filename='gone.txt'`, '0')
    await focusAgain(bob)
    await fileRow(bob, 'gone.txt').waitFor({ state: 'detached' })
    await fileRow(bob, 'red.png').waitFor()
    // Reopened, Bob's history no longer holds the recalled file, Alice's still holds the text.
    await bob.reload()
    await conv(bob, ADMIN.name).click()
    await fileRow(bob, 'red.png').waitFor()
    assert.equal(await fileRow(bob, 'data.bin').count(), 0)
  }, { part: 'files' })

  let title
  step('a group made from the picker reaches its members live; renamed, the new title shows on the others\' screens', async () => {
    await alice.locator('[data-test=tab-groups]').click()
    await alice.locator('[data-test=group-create]').click()
    const picker = alice.locator('.ant-modal:visible', { hasText: '发起群聊' })
    for (const name of [BOB.name, CAROL.name]) await picker.locator(`[data-test="pick-${name}"]`).click()
    await picker.getByRole('button', { name: /^确\s*定$/ }).click()
    await toast(alice, '发起群聊成功').waitFor()
    title = sql('select title from dravo_chat_group')
    assert.deepEqual(title.split(',').sort(), [ADMIN.name, BOB.name, CAROL.name].sort())
    await alice.locator('[data-test=chat-title]', { hasText: title }).waitFor()
    for (const p of [bob, carol]) {
      await p.locator('[data-test=tab-convs]').click()
      await conv(p, title).click()
      await p.locator('[data-test=chat-msg]', { hasText: '您已加入群聊' }).waitFor()
    }
    await type(alice, '大家好 ' + HOSTILE)
    for (const p of [bob, carol]) await texts(p).filter({ hasText: '大家好' }).waitFor()
    await type(bob, '收到')
    await texts(alice).filter({ hasText: '收到' }).waitFor()
    await texts(carol).filter({ hasText: '收到' }).waitFor()
    assert.equal(await carol.evaluate(() => window.__pwned), undefined)

    await alice.locator('[data-test=group-info]').click()
    const drawer = alice.locator('.ant-drawer-open')
    for (const name of [ADMIN.name, BOB.name, CAROL.name]) await drawer.locator(`[data-test="member-${name}"]`).waitFor()
    await drawer.locator('[data-test=group-title]').fill('项目组')
    await drawer.locator('[data-test=group-rename]').click()
    await toast(alice, '设置成功').waitFor()
    for (const p of [bob, carol]) {
      await p.locator('[data-test=chat-title]', { hasText: '项目组' }).waitFor()
      await conv(p, '项目组').waitFor()
    }
  }, { part: 'groups' })

  step('a removed member sees the notice and loses the group; dissolved, the group leaves every screen', async () => {
    const drawer = alice.locator('.ant-drawer-open')
    await drawer.locator(`[data-test="remove-${CAROL.name}"]`).click()
    await confirm(alice)
    await drawer.locator(`[data-test="member-${CAROL.name}"]`).waitFor({ state: 'detached' })
    await toast(carol, '您已被移出群聊「项目组」').waitFor()
    await conv(carol, '项目组').waitFor({ state: 'detached' })
    assert.equal(await carol.locator('[data-test=chat-pane]').count(), 0)
    await carol.locator('[data-test=tab-groups]').click()
    await carol.locator('[data-test=groups] .chat-empty', { hasText: '还没有群聊' }).waitFor()
    // Bob stays and still talks with the owner.
    await drawer.locator('.ant-drawer-close').click()
    await drawer.waitFor({ state: 'hidden' })
    await type(alice, '只剩我们')
    await texts(bob).filter({ hasText: '只剩我们' }).waitFor()

    await alice.locator('[data-test=group-info]').click()
    await drawer.locator(`[data-test="member-${BOB.name}"]`).waitFor()
    await drawer.locator('[data-test=group-leave]', { hasText: '解散群聊' }).click()
    await confirm(alice)
    await toast(bob, '群聊「项目组」已被群主解散').waitFor()
    await conv(bob, '项目组').waitFor({ state: 'detached' })
    await conv(alice, '项目组').waitFor({ state: 'detached' })
    assert.equal(sql('select count(*) from dravo_chat_group'), '0')
  }, { part: 'groups' })

  step('organisation mode lists the department tree and a department\'s members', async () => {
    await chatType(1)
    await alice.reload()
    await alice.locator('[data-test=tab-contacts]', { hasText: '组织' }).click()
    const tree = alice.locator('[data-test=org-tree]')
    for (const name of ['默认分组', '研发部', '管理员']) await tree.locator('.ant-tree-title', { hasText: name }).waitFor()
    for (const name of [ADMIN.name, BOB.name, CAROL.name]) await alice.locator(`[data-test="contact-${name}"]`).waitFor()
    await tree.locator('.ant-tree-title', { hasText: '研发部' }).click()
    await alice.locator('.contacts-title', { hasText: '部门成员' }).waitFor()
    await alice.locator(`[data-test="contact-${BOB.name}"]`).waitFor({ state: 'detached' })
    await alice.locator(`[data-test="contact-${CAROL.name}"]`).waitFor()
    await tree.locator('.ant-tree-title', { hasText: '默认分组' }).click()
    await alice.locator(`[data-test="contact-${BOB.name}"]`).waitFor()
    await alice.locator(`[data-test="contact-${CAROL.name}"]`).waitFor()
  }, { part: 'groups' })

  step('at phone width the tabs, contacts and a conversation fit the screen', async () => {
    await carol.setViewportSize({ width: 390, height: 780 })
    await carol.reload()
    await carol.locator('[data-test=socket-state]', { hasText: '已连接' }).waitFor({ state: 'attached' })
    await carol.locator('[data-test=tab-contacts]').click()
    await carol.locator(`[data-test="contact-${ADMIN.name}"]`).click()
    await carol.locator('[data-test=chat-title]', { hasText: ADMIN.name }).waitFor()
    assert.equal(await conv(carol, ADMIN.name).isVisible(), false)
    await type(carol, '手机上发的')
    await texts(carol).filter({ hasText: '手机上发的' }).waitFor()
    assert.ok(await carol.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling')
    await carol.locator('[data-test=chat-back]').click()
    await conv(carol, ADMIN.name).waitFor()
  }, { part: 'files' })

  step(`a history of ${LONG} messages opens on its newest page and scrolls to its first message`, async () => {
    // Both copies of each message, as the server stores them, written straight into the database.
    const [a, b] = [ids.admin, ids.bob]
    sql(`with recursive n(i) as (select 1 union all select i+1 from n where i<${LONG})
      insert into dravo_chat_message (pid,uid,friendid,fromuid,touid,msgtype,message,addtime,recenttime,hasread)
      select 0,${a},${b},0,${b},'text','长记录 '||i,strftime('%s','now'),strftime('%s','now'),1 from n;
      insert into dravo_chat_message (pid,uid,friendid,fromuid,touid,msgtype,message,addtime,recenttime,hasread)
      select id,${b},${a},${a},0,'text',message,addtime,recenttime,1 from dravo_chat_message where uid=${a} and message like '长记录 %' order by id;`)
    const total = Number(sql(`select count(*) from dravo_chat_message where uid=${b} and friendid=${a}`))
    const first = sql(`select message from dravo_chat_message where uid=${b} and friendid=${a} order by id limit 1`)
    await bob.reload()
    await conv(bob, ADMIN.name).waitFor()
    const t0 = Date.now()
    await conv(bob, ADMIN.name).click()
    await texts(bob).filter({ hasText: new RegExp(`^长记录 ${LONG}$`) }).waitFor()
    const opened = Date.now() - t0
    await scrollToStart(bob)
    await texts(bob).filter({ hasText: first }).first().waitFor()
    const scrolled = Date.now() - t0
    console.log(`# ${LONG} messages: opened in ${opened} ms, scrolled to the first message in ${scrolled} ms`)

    // Every message loaded once, and only a window of them in the page.
    assert.equal(Number(await bob.locator('[data-test=chat-history]').getAttribute('data-loaded')), total)
    const rendered = await bob.locator('[data-test=chat-msg]').count()
    assert.ok(rendered < 200, `${rendered} rows in the page`)
    assert.equal(await texts(bob).first().textContent(), first)
    assert.deepEqual(pageErrors, [])
  }, { timeout: 300000, part: 'history' })
})
