// What a new user meets at narrow widths, in a new group and as a view-only library member,
// against the real server: a group made in 权限设置 says which user rights it lacks, a grant to
// a user who cannot open the library list warns, and the menu shows only what the rules allow;
// a view-only member reads a text file without saving and is not told to drop files; at 860 px
// the menu folds and the file list, the tables and the chat input keep their names and actions;
// the administrator's menu scrolls by itself and a screen opens at its title; the all-files
// screen and the chat setting speak in words; a markdown file opens in the markdown page and a
// folder downloads as one zip archive. A picture of every screen is kept.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, stepsInOrder, pageTools } from './harness.mjs'
import { toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const ERIN = { name: 'erin', password: 'Erin#pass1' }
const CAROL = { name: 'carol', password: 'Carol#pass1' }
const GROUP = '新成员组'
const LIB = '项目资料'
const LONG = 'clip-2026-summer-holiday.mp4'

describe('screens at narrow widths and in new groups (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let other
  let page
  let erin
  let work
  let lastPage
  const pageErrors = []
  const replies = []

  function watch(p) {
    p.setDefaultTimeout(30000)
    p.on('pageerror', (e) => pageErrors.push(e.message))
    p.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      const body = res.request().method() === 'GET' ? '' : await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()} ${body.slice(0, 200)}`)
      if (replies.length > 12) replies.shift()
    })
    return p
  }

  before(async () => {
    // Chat in organisation mode, so any two accounts can talk.
    server = await startServer({ config: ['chat:', '  enable: true', '  type: 1'] })
    browser = await startBrowser()
    other = await startBrowser()
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-screens-'))
    page = watch(browser.context.pages()[0] || (await browser.context.newPage()))
    lastPage = page
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000) + '\npage errors: ' + pageErrors.join(' | '))
    if (other) await other.stop()
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (work) fs.rmSync(work, { recursive: true, force: true })
  })

  async function shot(name, p = lastPage) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, name.replace(/[^a-z0-9\u4e00-\u9fff]+/gi, '-') + '.png')
    await p.screenshot({ path: file }).catch(() => {})
    return file
  }
  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => lastPage, replies, shotEach: true })

  const toast = (p, text) => toastOf(p, text)
  const row = (p, name) => p.locator(`[data-test="row-${name}"]`)
  const menu = (p) => p.locator('.frame-menu')
  const { sql, api, signIn } = pageTools(() => server)
  // The entry is clicked on its row: below 992 px the menu shows only the icons.
  const entry = (p, route) => menu(p).locator('li.frame-menu-item', { has: p.locator(`a[href="${route}"]`) })
  async function openMenu(p, title, route) {
    const item = entry(p, route)
    assert.equal((await item.textContent()).trim(), title)
    await item.click()
    await p.waitForURL((u) => u.pathname === route)
  }
  async function confirmDialog(p) {
    await p.locator('.ant-modal:visible').last().getByRole('button', { name: /^(确\s*定|保\s*存)$/ }).click()
  }
  async function closeDialog(p) {
    const wrap = p.locator('.ant-modal-wrap:visible').last()
    await wrap.locator('.ant-modal-close').click()
    await wrap.waitFor({ state: 'hidden' })
  }
  function fixture(name, bytes) {
    const dir = fs.mkdtempSync(path.join(work, 'f-'))
    fs.writeFileSync(path.join(dir, name), bytes)
    return path.join(dir, name)
  }
  async function upload(p, name, bytes) {
    await p.locator('[data-test=upload-input]').setInputFiles(fixture(name, bytes))
    await p.locator(`[data-test="upload-${name}"][data-state=done]`).waitFor({ timeout: 120000 })
    await row(p, name).waitFor()
  }
  // The box of an element against the window and against its scrolling table: wholly in view,
  // and its text not cut off.
  async function readable(locator, what) {
    const seen = await locator.evaluate((el) => {
      const box = el.getBoundingClientRect()
      const pane = el.closest('.ant-table-content, .ant-table-body, .files-list') || document.documentElement
      const p = pane.getBoundingClientRect()
      return {
        box: [box.left, box.right],
        pane: [p.left, p.right],
        window: window.innerWidth,
        cut: el.scrollWidth > el.clientWidth + 1,
      }
    })
    assert.ok(seen.box[0] >= seen.pane[0] - 1 && seen.box[1] <= seen.pane[1] + 1 && seen.box[1] <= seen.window, `${what} out of view: ${JSON.stringify(seen)}`)
    assert.ok(!seen.cut, `${what} is cut off: ${JSON.stringify(seen)}`)
  }

  step('the administrator installs and signs in; a second user exists', async () => {
    const install = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    await signIn(page, ADMIN)
    const made = await api(page, '/api/set/adduser', { username: CAROL.name, email: 'carol@dravo.test', password: CAROL.password, groupids: ['1'], status: 1, capacity: 1, unit: 'GB', ployid: 1 })
    assert.equal(made.msg, '添加用户成功')
  })

  // A new group, its member, a library granted to the member, and the view-only member.
  step('a group made in 权限设置 opens in its editor, which names the user rights it lacks', async () => {
    await openMenu(page, '权限设置', '/setting/auth')
    await page.locator('[data-test=group-add]').click()
    await page.locator('[data-test=group-form] input').first().fill(GROUP)
    await confirmDialog(page)
    await toast(page, '添加成功').waitFor()
    const lacking = page.locator('[data-test=rights-lacking]')
    await lacking.waitFor()
    assert.match(await page.locator('.admin-main .ant-card-head-title').textContent(), new RegExp(GROUP))
    assert.match(await lacking.textContent(), /分享、资料库、离线下载、相册、图床/)
    // The default group holds its rights, and its editor says nothing is lacking there but albums and hosting.
    await page.locator('[data-test=group-tree]').getByText('默认分组', { exact: true }).click()
    await page.locator('.admin-main .ant-card-head-title', { hasText: '默认分组' }).waitFor()
    await page.locator('[data-test=rights-lacking]', { hasText: '相册、图床' }).waitFor()
    assert.doesNotMatch(await page.locator('[data-test=rights-lacking]').textContent(), /资料库|分享|离线下载/)
    // The group's rights arrive after its title: each is waited for in its checked state.
    // (The box's own input carries the name, or the wrapper does: either shows the checked state.)
    for (const r of ['分享', '资料库', '离线下载'])
      await page.locator(`[data-test="right-${r}"]:checked, [data-test="right-${r}"] .ant-checkbox-checked`).first().waitFor()
    await page.locator('[data-test=group-tree]').getByText(GROUP, { exact: true }).click()
    await page.locator('.admin-main .ant-card-head-title', { hasText: GROUP }).waitFor()
    await lacking.waitFor()
    await shot('group-lacks-rights')
    const gid = sql(`select id from dravo_auth_group where title='${GROUP}'`)
    assert.equal(sql(`select rules from dravo_auth_group where id=${gid}`), '')
    const made = await api(page, '/api/set/adduser', { username: ERIN.name, email: 'erin@dravo.test', password: ERIN.password, groupids: [gid], status: 1, capacity: 1, unit: 'GB', ployid: 1 })
    assert.equal(made.msg, '添加用户成功')
  }, { part: 'rights' })

  step('a grant to a user whose group cannot open libraries warns, and the grant is marked', async () => {
    assert.equal((await api(page, '/api/library/save', { name: LIB })).msg, '添加资料库成功')
    await openMenu(page, '资料库', '/library')
    await page.locator(`[data-test="lib-grants-${LIB}"]`).click()
    // The dialog reads the library's grants as it opens; adding waits for them.
    await page.locator('[data-test=grant-add-user]:enabled').waitFor()
    await page.locator('[data-test=grant-user]').click()
    await page.locator('.ant-select-item-option', { hasText: ERIN.name }).click()
    await page.locator('[data-test=grant-add-user]').click()
    await toast(page, '添加授权成功').waitFor()
    await toast(page, '看不到这个资料库').waitFor()
    await page.locator(`[data-test="grant-blind-${ERIN.name}"]`).waitFor()
    // A user of the default group is granted without a word.
    await page.locator('[data-test=grant-user]').click()
    await page.locator('.ant-select-item-option', { hasText: CAROL.name }).click()
    await page.locator('[data-test=grant-add-user]').click()
    await page.locator(`[data-test="grant-${CAROL.name}"]`).waitFor()
    await page.locator('[data-test=grants-checked]').waitFor({ state: 'attached' })
    assert.equal(await page.locator(`[data-test="grant-blind-${CAROL.name}"]`).count(), 0)
    assert.equal(await page.locator(`[data-test="grant-blind-${ERIN.name}"]`).count(), 1)
    await shot('grant-warns')
    await closeDialog(page)
  }, { part: 'rights' })

  step('the member sees only the menu entries their rules allow, and the library screen says why', async () => {
    erin = watch(other.context.pages()[0] || (await other.context.newPage()))
    lastPage = erin
    const side = erin.waitForResponse((r) => new URL(r.url()).pathname === '/api/file/getsidelist')
    await signIn(erin, ERIN)
    // Refused for a group without rules; the menu just has no administration part.
    assert.equal((await (await side).json()).status, -1)
    await entry(erin, '/files').waitFor()
    // The flags are in once the chat entry (a site switch) shows.
    await entry(erin, '/chat').waitFor()
    for (const hidden of ['资料库', '离线下载', '我的分享', '我的相册', '图床']) assert.equal(await menu(erin).getByText(hidden, { exact: true }).count(), 0, hidden)
    await erin.goto(server.base + '/library')
    await erin.locator('[data-test=lib-denied]').waitFor()
    assert.equal(await erin.locator('[data-test=lib-create]').count(), 0)
    assert.equal(await erin.locator('.ant-message-notice-content', { hasText: '获取列表失败' }).count(), 0)
    await shot('member-menu-without-rights', erin)
  }, { part: 'rights' })

  step('ticking 资料库 for the group gives the member the entry and the granted library', async () => {
    lastPage = page
    await openMenu(page, '权限设置', '/setting/auth')
    await page.locator('[data-test=group-tree]').getByText(GROUP, { exact: true }).click()
    await page.locator('[data-test=rights-lacking]').waitFor()
    await page.locator('[data-test="right-资料库"]').click()
    await page.locator('[data-test=rights-lacking]', { hasText: '分享、离线下载、相册、图床' }).waitFor()
    await page.locator('[data-test=rules-save]').click()
    await toast(page, '修改权限成功').waitFor()
    const gid = sql(`select id from dravo_auth_group where title='${GROUP}'`)
    // The rule and the entry it sits under.
    assert.deepEqual(sql(`select rules from dravo_auth_group where id=${gid}`).split(',').sort(), ['25', '26'])
    // The library list now shows no mark on the member's grant.
    await openMenu(page, '资料库', '/library')
    await page.locator(`[data-test="lib-grants-${LIB}"]`).click()
    await page.locator(`[data-test="grant-${ERIN.name}"]`).waitFor()
    await page.locator('[data-test=grants-checked]').waitFor({ state: 'attached' })
    assert.equal(await page.locator(`[data-test="grant-blind-${ERIN.name}"]`).count(), 0)
    await closeDialog(page)

    lastPage = erin
    await erin.reload()
    await openMenu(erin, '资料库', '/library')
    await erin.locator(`[data-test="lib-${LIB}"]`).waitFor()
    for (const hidden of ['离线下载', '我的分享']) assert.equal(await menu(erin).getByText(hidden, { exact: true }).count(), 0, hidden)
  }, { part: 'rights' })

  const levelOf = async (who, level) => {
    const lib = sql(`select id from dravo_library where name='${LIB}'`)
    const grant = sql(`select id from dravo_auth_lib where libid=${lib} and uid=(select id from dravo_users where username='${who}')`)
    assert.equal((await api(page, '/api/library/addlibauth', { libid: Number(lib), libauthid: Number(grant), auth: level })).msg, '修改授权成功')
  }
  step('a view-only member reads a text file without 保存 and is not told to drop files; read/write gets both', async () => {
    lastPage = page
    await page.locator(`[data-test="lib-${LIB}"]`).click()
    await page.waitForURL(/\/library\/files\?lib=/)
    await page.locator('[data-test=new-file]').click()
    await page.locator('[data-test=name-input]').fill('readme.txt')
    await confirmDialog(page)
    await row(page, 'readme.txt').waitFor()
    await page.locator('[data-test=new-folder]').click()
    await page.locator('[data-test=name-input]').fill('空文件夹')
    await confirmDialog(page)
    await row(page, '空文件夹').waitFor()
    await levelOf(ERIN.name, 4)

    lastPage = erin
    await erin.locator(`[data-test="lib-${LIB}"]`).click()
    await erin.waitForURL(/\/library\/files\?lib=/)
    await row(erin, 'readme.txt').locator('.files-name').click()
    const area = erin.locator('[data-test=editor-text]')
    await area.waitFor()
    await erin.locator('[data-test=editor-readonly]').waitFor()
    assert.equal(await area.getAttribute('readonly'), '')
    assert.equal(await erin.locator('[data-test=editor-save]').count(), 0)
    await shot('view-only-editor', erin)
    await closeDialog(erin)
    await row(erin, '空文件夹').locator('.files-name').click()
    const empty = erin.locator('.files-empty')
    await empty.waitFor()
    assert.equal((await empty.locator('.ant-empty-description').textContent()).trim(), '这里还没有文件')
    await shot('view-only-empty-folder', erin)

    await levelOf(ERIN.name, 2)
    await erin.reload()
    await erin.locator('.files-empty .ant-empty-description', { hasText: '拖入文件即可上传' }).waitFor()
    await erin.locator('[data-test=crumb-root]').click()
    await row(erin, 'readme.txt').locator('.files-name').click()
    await erin.locator('[data-test=editor-save]').waitFor()
    assert.equal(await erin.locator('[data-test=editor-text]').getAttribute('readonly'), null)
    await closeDialog(erin)
  }, { part: 'rights' })

  // 860 pixels wide: the menu folds, the list, the tables and the chat keep what matters.
  step('at 860 px the menu folds to its icons and a file name is read whole', async () => {
    lastPage = page
    await page.setViewportSize({ width: 860, height: 860 })
    await page.goto(server.base + '/files')
    await page.waitForURL(/drive=1/)
    await page.waitForFunction(() => document.querySelector('[data-test=frame-sider]').getBoundingClientRect().width <= 80)
    await upload(page, LONG, Buffer.alloc(2048, 1))
    await readable(row(page, LONG).locator('.files-name'), 'the file name')
    await shot('files-860')
  }, { part: 'narrow' })

  step('at 860 px the tables of 我的分享, 资料库 and 用户管理 keep the name and the actions in view', async () => {
    if (sql(`select count(*) from dravo_library where name='${LIB}'`) === '0') assert.equal((await api(page, '/api/library/save', { name: LIB })).msg, '添加资料库成功')
    const fileid = sql(`select file_id from dravo_files where name='${LONG}'`)
    assert.equal((await api(page, '/api/file/setshare', { fileids: [fileid], driveid: '1', linkshare: 1, youxiaoqi: 0 })).status, 1)
    await openMenu(page, '我的分享', '/myshare')
    const share = page.locator('[data-test=share-table] tbody tr', { hasText: LONG })
    await share.waitFor()
    await readable(share.locator('td').first(), 'the shared name')
    await readable(share.getByRole('button', { name: '取消分享' }), 'the share action')
    await shot('myshare-860')

    await openMenu(page, '资料库', '/library')
    await page.locator(`[data-test="lib-${LIB}"]`).waitFor()
    await readable(page.locator(`[data-test="lib-${LIB}"]`), 'the library name')
    await readable(page.locator(`[data-test="lib-delete-${LIB}"]`), 'the last library action')
    await shot('libraries-860')

    await openMenu(page, '用户管理', '/setting/user')
    const user = page.locator('[data-test=user-table] tbody tr', { hasText: CAROL.name })
    await user.waitFor()
    await readable(user.locator('td', { hasText: CAROL.name }).first(), 'the user name')
    for (const b of await user.locator('td').last().getByRole('button').all()) await readable(b, 'a user action')
    await shot('users-860')
  }, { part: 'narrow' })

  step('at 860 px the chat input takes the width beside its buttons', async () => {
    await openMenu(page, '即时通讯', '/chat')
    const box = page.getByPlaceholder('搜索联系人和聊天记录')
    await box.fill(CAROL.name)
    await box.press('Enter')
    await page.locator(`[data-test="hit-${CAROL.name}"]`).click()
    await page.locator('[data-test=chat-title]', { hasText: CAROL.name }).waitFor()
    const widths = await page.evaluate(() => ({
      input: document.querySelector('[data-test=chat-input]').getBoundingClientRect().width,
      pane: document.querySelector('.chat-input').getBoundingClientRect().width,
    }))
    assert.ok(widths.input >= widths.pane - 200, `chat input ${widths.input} of ${widths.pane}`)
    await shot('chat-860')
  }, { part: 'narrow' })

  // The administrator's menu, taller than an 860-pixel window, scrolls by itself.
  for (const width of [860, 1280]) {
    step(`at ${width}x860 the administrator's menu scrolls by itself and 权限设置 opens at its title`, async () => {
      await page.setViewportSize({ width, height: 860 })
      await page.goto(server.base + '/setting/set')
      await page.locator('[data-test=save-custom]').waitFor()
      // The whole menu, the administration part included.
      await entry(page, '/setting/share').waitFor()
      // A long page scrolled down first: the next screen must not open scrolled.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
      const menuBox = await page.evaluate(() => {
        const inner = document.querySelector('[data-test=frame-sider] .ant-layout-sider-children')
        const outer = document.querySelector('[data-test=frame-sider]').getBoundingClientRect()
        return { scroll: inner.scrollHeight, client: inner.clientHeight, top: outer.top, height: outer.height, overflow: getComputedStyle(inner).overflowY }
      })
      assert.ok(menuBox.scroll > menuBox.client, `the menu fits: ${JSON.stringify(menuBox)}`)
      assert.equal(menuBox.overflow, 'auto')
      assert.equal(Math.round(menuBox.top), 0)
      assert.equal(Math.round(menuBox.height), 860)
      await openMenu(page, '权限设置', '/setting/auth')
      await page.locator('[data-test=group-tree]').waitFor()
      const at = await page.evaluate(() => ({
        scrollY: window.scrollY,
        title: document.querySelector('.frame-page-title').getBoundingClientRect().top,
        card: document.querySelector('.admin-side .ant-card-head').getBoundingClientRect().top,
        page: document.documentElement.scrollHeight,
      }))
      assert.equal(at.scrollY, 0)
      // Within a pixel of the top (layouts round to half pixels).
      assert.ok(at.title >= -1 && at.card >= 0 && at.card < 860, JSON.stringify(at))
      // The page is as tall as its content, not as the menu.
      assert.ok(at.page <= 860, `the page scrolls: ${JSON.stringify(at)}`)
      await shot(`auth-${width}x860`)
    }, { part: 'narrow' })
  }

  // Words instead of keys.
  step('全部文件 names the kinds and the drive in words', async () => {
    await page.goto(server.base + '/files')
    await page.waitForURL(/drive=1/)
    for (const [name, bytes] of [['a.txt', 'text'], ['b.png', Buffer.from('89504e470d0a1a0a', 'hex')], ['c.bin', 'x'], [LONG, Buffer.alloc(2048, 1)]]) {
      if (sql(`select count(*) from dravo_files where name='${name}'`) === '0') await upload(page, name, bytes)
    }
    await page.goto(server.base + '/setting/files')
    await page.locator('[data-test=allfile-table]').waitFor()
    const kinds = { 'a.txt': '文档', 'b.png': '图片', [LONG]: '视频', 'c.bin': '其他' }
    for (const [name, word] of Object.entries(kinds)) {
      assert.equal(sql(`select count(*) from dravo_files where name='${name}'`), '1')
      await page.locator(`[data-test="kind-${name}"]`, { hasText: word }).waitFor()
    }
    const text = await page.locator('[data-test=allfile-table] tbody').textContent()
    for (const key of ['others', 'doc', 'video', 'images', '空间 1']) assert.ok(!text.includes(key), key)
    const drive = sql('select name from dravo_drive where id=1')
    assert.equal((await page.locator('[data-test="where-a.txt"]').textContent()).trim(), `${drive}（${ADMIN.name}）`)
    await shot('allfiles-words')
  }, { part: 'words' })

  step('基本设置 offers the chat modes in words and saves the one chosen', async () => {
    await page.goto(server.base + '/setting/set')
    const mode = page.locator('[data-test=chat-mode]')
    await mode.locator('.ant-select-selection-item', { hasText: '组织架构模式' }).waitFor()
    await mode.click()
    await page.locator('.ant-select-item-option', { hasText: '好友模式' }).click()
    const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/set/savesetting')
    await page.locator('[data-test=save-custom]').click()
    assert.equal((await (await saved).json()).status, 1)
    const config = fs.readFileSync(path.join(server.home, 'conf/config.yaml'), 'utf8')
    const chat = config.slice(config.indexOf('\nchat:') + 1).split(/\n(?=\S)/)[0]
    assert.match(chat, /\n\s+type: "?0"?\s*(\n|$)/)
    await mode.locator('.ant-select-selection-item', { hasText: '好友模式' }).waitFor()
    await shot('chat-mode-words')
  }, { part: 'words' })

  // The file screen's roads for markdown and folders.
  step('a markdown file opens in the markdown page; its source is one click away', async () => {
    await page.goto(server.base + '/files')
    await page.waitForURL(/drive=1/)
    await upload(page, 'guide.md', '# 使用指南\n\n第一段。\n\n## 第二节\n\n更多内容。\n')
    const [tab] = await Promise.all([page.context().waitForEvent('page'), row(page, 'guide.md').locator('.files-name').click()])
    await tab.waitForURL(/\/officepreview\?/)
    assert.equal(new URL(tab.url()).searchParams.get('zd'), 'mobile')
    await tab.locator('.markdown-body h1', { hasText: '使用指南' }).waitFor()
    await tab.locator('.markdown-body h2', { hasText: '第二节' }).waitFor()
    await shot('markdown-page', tab)
    await tab.close()
    await row(page, 'guide.md').locator('.ant-checkbox-input').check()
    await page.locator('[data-test=act-edit]').click()
    await page.waitForFunction(() => ((document.querySelector('[data-test=editor-text]') || {}).value || '').startsWith('# 使用指南'))
    await page.locator('[data-test=editor-save]').waitFor()
    await closeDialog(page)
    await row(page, 'guide.md').locator('.ant-checkbox-input').uncheck()
  }, { part: 'words' })

  step('a folder downloads as one zip archive that keeps its tree', async () => {
    assert.equal((await api(page, '/api/file/create', { type: 'folder', name: 'docs', driveid: '1', p_file_id: 'root' })).status, 1)
    await page.reload()
    await row(page, 'docs').locator('.files-name').click()
    await page.waitForURL(/folder=/)
    await upload(page, 'inner.txt', 'inside the folder')
    await page.locator('[data-test=crumb-root]').click()
    await row(page, 'docs').locator('.ant-checkbox-input').check()
    const job = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/file/yasuofiles')
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }), page.locator('[data-test=act-download]').click()])
    assert.equal((await (await job).json()).status, 1)
    assert.match(download.suggestedFilename(), /^归档_\d{8}_\d{6}\.zip$/)
    const file = path.join(work, 'docs.zip')
    await download.saveAs(file)
    const listing = execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).split('\n').filter(Boolean).sort()
    assert.deepEqual(listing, ['docs/', 'docs/inner.txt'])
    assert.equal(execFileSync('unzip', ['-p', file, 'docs/inner.txt'], { encoding: 'utf8' }), 'inside the folder')
    await shot('folder-zip-download')
  }, { part: 'words' })

  step('no page error on any screen', async () => {
    assert.deepEqual(pageErrors, [])
  })
})
