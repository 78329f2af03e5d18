// Document sites, the phone preview page and the partner's embedded view against the real
// server: docsets made on the administration screen (alias fixed on edit, passcode typed
// again), a public site's menu, page, contents and a hostile page that runs nothing, a
// passcode site opened and followed, a missing site; the phone page at phone width with its
// panel; the partner view showing only its project folder, its token kept out of cookies and
// addresses.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, stepsInOrder, windowWidth } from './harness.mjs'
import { toastOf } from './support.mjs'
import { HOSTILE, assertInert } from './hostile.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const PARTNER = { keyid: 'partner-key', keysecret: crypto.randomBytes(12).toString('hex') }

const PHONE_DOC = ['# 手机预览', '', ...Array.from({ length: 6 }, (_, i) => [`## 第${i + 1}部分`, '', ...Array.from({ length: 30 }, (_, k) => `第${i + 1}部分的第${k + 1}行。`), '']).flat()].join('\n')
const INTRO = ['# 入门', '', '## 安装步骤', '', '先安装。', '', '## 配置说明', '', '再配置。'].join('\n')

describe('document sites, phone preview and partner view (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  const replies = []
  const ids = {}

  before(async () => {
    server = await startServer({
      config: ['thirdapp:', '  ployid: 1', '  title: "合作应用"', `  keyid: "${PARTNER.keyid}"`, `  keysecret: "${PARTNER.keysecret}"`, '  leixing: 1'],
    })
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('response', async (res) => {
      const p = new URL(res.url()).pathname
      if (!p.startsWith('/api/') && !p.startsWith('/wiki/') && !p.startsWith('/bapi/')) return
      const body = await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${p} -> ${res.status()} ${body.slice(0, 300)}`)
      if (replies.length > 10) replies.shift()
    })
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
  })

  const { step, failed } = stepsInOrder(it, { shot, page: () => page, replies })
  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'docs-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage: false }).catch(() => {})
    return file
  }
  const toast = (text) => toastOf(page, text)
  const form = () => page.locator('.ant-modal-content:visible', { has: page.locator('[data-test=docs-title]') })
  let adminToken = ''
  async function api(route, body = {}, token = adminToken) {
    const res = await page.request.post(server.base + route, { data: body, headers: { Authorization: 'Bearer ' + token } })
    return { ...(await res.json()), http: res.status() }
  }
  async function listOf(driveid, parent, token) {
    const reply = await api('/api/file/list', { driveid, p_file_id: parent, page: 1, limit: 100, type: '', category: '', keywords: '', order_by: '', order_direction: '' }, token)
    assert.equal(reply.status, 1, JSON.stringify(reply))
    return reply.data || []
  }
  async function folder(driveid, parent, name, token = adminToken) {
    assert.equal((await api('/api/file/create', { type: 'folder', name, driveid, p_file_id: parent }, token)).status, 1)
    return (await listOf(driveid, parent, token)).find((f) => f.name === name).file_id
  }
  async function file(driveid, parent, name, content, token = adminToken) {
    assert.equal((await api('/api/file/addnewfile', { driveid, p_file_id: parent, name }, token)).status, 1)
    const id = (await listOf(driveid, parent, token)).find((f) => f.name === name).file_id
    assert.equal((await api('/api/file/saveeditor', { driveid, fileid: id, content }, token)).status, 1)
    return id
  }
  // A signed partner request: sha1(keyid + keysecret + date) in the query.
  async function partner(route, body) {
    const date = Math.floor(Date.now() / 1000)
    const sign = crypto.createHash('sha1').update(PARTNER.keyid + PARTNER.keysecret + date).digest('hex')
    const res = await page.request.post(`${server.base}${route}?sign=${sign}`, { data: { keyid: PARTNER.keyid, date, ...body } })
    return res.json()
  }

  step('the administrator installs, signs in and the site folders are filled', async () => {
    const res = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '文档测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await res.json()).status, 1)
    await page.goto(server.base + '/login')
    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
    await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
    adminToken = await page.evaluate(() => localStorage.getItem('token'))

    ids.handbook = await folder('1', 'root', 'handbook')
    ids.intro = await file('1', ids.handbook, 'intro.md', INTRO)
    ids.hostile = await file('1', ids.handbook, 'hostile.md', HOSTILE)
    ids.chapters = await folder('1', ids.handbook, 'chapters')
    ids.ch2 = await file('1', ids.chapters, '第2章.md', '# 第二章\n\n第二章正文')
    ids.ch10 = await file('1', ids.chapters, '第10章.md', '# 第十章\n\n第十章正文')
    ids.private = await folder('1', 'root', 'private')
    ids.secret = await file('1', ids.private, 'secret.md', '# 机密\n\n只有知道密码的人能看到。')
    ids.phone = await file('1', 'root', 'phone.md', PHONE_DOC)
  })

  step('docsets are made on the administration screen; the alias is fixed and the passcode typed again on edit', async () => {
    await page.goto(server.base + '/setting/set')
    await page.locator('.ant-tabs-tab').last().click()
    await page.locator('[data-test=docs-link]').click()
    await page.waitForURL('**/setting/docs')
    async function create(title, alias, folderName, passcode = '') {
      await page.locator('[data-test=docs-new]').click()
      await form().locator('[data-test=docs-title]').fill(title)
      await form().locator('[data-test=docs-alias] input, input[data-test=docs-alias]').first().fill(alias)
      await form().locator('[data-test=docs-description]').fill(title + '的说明')
      await form().locator('[data-test=docs-pick]').click()
      const picker = page.locator('.ant-modal-content:visible', { hasText: '选择目录' }).last()
      await picker.locator('.ant-tree-node-content-wrapper', { hasText: folderName }).click()
      await picker.getByRole('button', { name: /^确\s*定$/ }).click()
      await form().locator(`[data-test=docs-folder][value="/${folderName}"], [data-test=docs-folder][value="${folderName}"]`).first().waitFor()
      if (passcode) {
        await form().locator('[data-test=docs-private]').click()
        await form().locator('[data-test=docs-passcode] input, input[data-test=docs-passcode]').first().fill(passcode)
      }
      await form().getByRole('button', { name: '保存' }).click()
      await toast('添加成功').waitFor()
      await form().waitFor({ state: 'hidden' })
    }
    await create('使用手册', 'guide', 'handbook')
    await create('内部资料', 'inner', 'private', 'pass-123')
    const table = page.locator('[data-test=docs-table]')
    await table.locator('tr', { hasText: '/wiki/guide' }).waitFor()
    await table.locator('tr', { hasText: '/wiki/inner' }).getByText('密码').waitFor()
    await shot('admin-list')

    await table.locator('tr', { hasText: '/wiki/inner' }).locator('[data-test=docs-edit]').click()
    const alias = form().locator('[data-test=docs-alias] input, input[data-test=docs-alias]').first()
    assert.equal(await alias.inputValue(), 'inner')
    assert.equal(await alias.isDisabled(), true)
    await form().locator('[data-test=docs-title]').fill('内部资料（新）')
    await form().getByRole('button', { name: '保存' }).click()
    await toast('请再次输入访问密码').waitFor()
    await form().locator('[data-test=docs-passcode] input, input[data-test=docs-passcode]').first().fill('pass-123')
    await form().getByRole('button', { name: '保存' }).click()
    await toast('编辑成功').waitFor()
    await table.locator('tr', { hasText: '内部资料（新）' }).waitFor()
  }, { part: ['admin', 'sites'] })

  step('the docset screen follows the rules: closed without them, listing but not saving with the list rule alone', async () => {
    const group = async (title) => {
      assert.equal((await api('/api/set/savegroup', { id: 0, pid: 1, title, status: 1 })).status, 1)
      return (await api('/api/set/getgrouplist')).data.find((g) => g.id === 1).children.find((g) => g.title === title).id
    }
    const user = async (username, gid) => {
      const reply = await api('/api/set/adduser', {
        id: 0, username, email: `${username}@dravo.test`, password: 'Member#pass1', groupids: [String(gid)], status: 1, capacity: 1, unit: 'GB', ployid: 1,
      })
      assert.equal(reply.status, 1, JSON.stringify(reply))
    }
    const plain = await group('普通组')
    const readers = await group('文档查看组')
    // The docset entry and its list route, without save or delete.
    assert.equal((await api('/api/set/setaccess', { gid: String(readers), rules: ['106', '109'] })).status, 1)
    await user('plainuser', plain)
    await user('docreader', readers)
    const visit = async (username) => {
      await browser.context.clearCookies()
      await page.evaluate(() => localStorage.clear())
      await page.goto(server.base + '/login')
      await page.getByLabel('用户名 / 邮箱 / 手机号').fill(username)
      await page.getByLabel('密码', { exact: true }).fill('Member#pass1')
      await page.getByRole('button', { name: '登录' }).click()
      await page.waitForURL(server.base + '/')
      await page.goto(server.base + '/setting/docs')
    }
    await visit('plainuser')
    await page.locator('[data-test=admin-denied]').waitFor()
    await visit('docreader')
    await page.locator('[data-test=docs-table]').waitFor()
    // Docsets belong to the administrator who made them: this one sees none of the others'.
    await page.getByText('暂无数据').waitFor()
    await shot('admin-delegated')
    // Without the save rule the server refuses the save.
    const own = await page.evaluate(() => localStorage.getItem('token'))
    assert.equal((await api('/api/set/savedocs', { title: 'x', alias: 'nosave', fileid: 'f', driveid: '1' }, own)).http, 403)

    await browser.context.clearCookies()
    await page.evaluate(() => localStorage.clear())
    await page.goto(server.base + '/login')
    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
    await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
    adminToken = await page.evaluate(() => localStorage.getItem('token'))
  }, { part: 'admin' })

  step('a public site shows its menu, renders a page with anchors and contents, and a hostile page runs nothing', async () => {
    await page.goto(server.base + '/wiki/guide')
    await page.locator('[data-test=wiki-start]', { hasText: '使用手册的说明' }).waitFor()
    const menu = page.locator('[data-test=wiki-menu]')
    await menu.locator('.level-1 a', { hasText: 'intro' }).waitFor()
    // The folder opens in place; its pages come in the server's name order.
    await menu.locator('.level-1 a', { hasText: 'chapters' }).click()
    assert.deepEqual(await menu.locator('.level-2 a').allInnerTexts(), ['第2章', '第10章'])

    await menu.locator('.level-1 a', { hasText: 'intro' }).click()
    await page.waitForURL(`**/wiki/guide/${ids.intro}`)
    const content = page.locator('[data-test=wiki-content]')
    await content.locator('h2', { hasText: '配置说明' }).waitFor()
    const id = await content.locator('h2', { hasText: '配置说明' }).getAttribute('id')
    assert.ok(id, 'the heading has an anchor')
    const tocLink = page.locator('[data-test=wiki-toc] a', { hasText: '配置说明' })
    assert.equal(await tocLink.getAttribute('href'), '#' + id)
    await tocLink.click()
    await page.waitForFunction((hid) => decodeURIComponent(location.hash) === '#' + hid, id)
    await shot('site-page')
    // A window with no room for the contents' column keeps them on the page.
    if (windowWidth > 860) {
      await page.setViewportSize({ width: 860, height: 860 })
      await tocLink.click()
      await shot('site-page-860')
      await page.setViewportSize({ width: windowWidth, height: 860 })
    }

    // A page of a folder opens that folder in the menu.
    await page.goto(`${server.base}/wiki/guide/${ids.ch10}`)
    await content.getByText('第十章正文').waitFor()
    await menu.locator('.level-2 a.current', { hasText: '第10章' }).waitFor()

    await page.goto(`${server.base}/wiki/guide/${ids.hostile}`)
    await content.locator('h1', { hasText: '危险的笔记' }).waitFor()
    await assertInert(page, '[data-test=wiki-content]')
    await shot('site-hostile')
  }, { part: 'sites' })

  step('a passcode site asks for its passcode, then opens and its pages are followed', async () => {
    await page.goto(server.base + '/wiki/inner')
    const login = page.locator('[data-test=wiki-login]')
    await login.getByText('请输入密码登录').waitFor()
    assert.equal(await page.locator('[data-test=wiki-menu]').count(), 0)
    await login.locator('input').fill('wrong')
    await page.locator('[data-test=wiki-enter]').click()
    await page.locator('[data-test=wiki-login-error]', { hasText: '密码错误' }).waitFor()
    // A page address of the site without the passcode shows the form, not the page.
    await page.goto(`${server.base}/wiki/inner/${ids.secret}`)
    await login.getByText('请输入密码登录').waitFor()
    assert.equal(await page.getByText('只有知道密码的人能看到').count(), 0)
    await login.locator('input').fill('pass-123')
    await page.locator('[data-test=wiki-enter]').click()
    await page.locator('[data-test=wiki-content]').getByText('只有知道密码的人能看到').waitFor()
    await page.goto(server.base + '/wiki/inner')
    await page.locator('[data-test=wiki-menu] a', { hasText: 'secret' }).click()
    await page.waitForURL(`**/wiki/inner/${ids.secret}`)
    await page.locator('[data-test=wiki-content] h1', { hasText: '机密' }).waitFor()
    await shot('site-passcode')

    const missing = await page.goto(server.base + '/wiki/no-such-site')
    assert.equal(missing.status(), 404)
    await page.locator('[data-test=wiki-missing]').getByText('文档不存在').waitFor()
  }, { part: 'sites' })

  step('the phone preview at phone width: the panel starts closed, opens, and marks the heading in view', async () => {
    // The file view sends a phone to the preview page with a signed link to the file.
    const address = `${server.base}/api/file/view/${ids.phone}/phone.md?type=office&zd=mobile`
    await page.setViewportSize({ width: 390, height: 760 })
    await page.goto(address)
    await page.locator('.markdown-body h2', { hasText: '第3部分' }).waitFor()
    assert.equal(await page.evaluate(() => window.jQuery && window.jQuery.fn.jquery), '3.6.0')
    const width = () => page.locator('#side').evaluate((el) => el.getBoundingClientRect().width)
    await page.waitForFunction(() => document.getElementById('side').getBoundingClientRect().width === 0)
    await page.locator('#toggle').click()
    await page.waitForFunction(() => document.getElementById('side').getBoundingClientRect().width === 240)
    await page.locator('#side a', { hasText: '第4部分' }).waitFor()
    // The heading brought just under the top bar marks its link.
    await page.evaluate(() => {
      const h = [...document.querySelectorAll('.markdown-body h2')].find((x) => x.textContent.includes('第4部分'))
      window.scrollTo(0, window.scrollY + h.getBoundingClientRect().top - 20)
    })
    await page.locator('#side a.current', { hasText: '第4部分' }).waitFor()
    await shot('phone-open')
    await page.locator('#toggle').click()
    await page.waitForFunction(() => document.getElementById('side').getBoundingClientRect().width === 0)
    await shot('phone-closed')
    // A window of 1300 pixels or more starts with the panel open.
    await page.setViewportSize({ width: 1400, height: 860 })
    await page.goto(address)
    await page.waitForFunction(() => document.getElementById('side').getBoundingClientRect().width === 240)
    assert.equal(await width(), 240)
    await page.setViewportSize({ width: 1280, height: 860 })
  }, { part: 'views' })

  step('the partner view shows only its project folder and keeps its token out of cookies and addresses', async () => {
    const made = await partner('/bapi/user/createuser', { username: 'partneruser', password: 'Partner#pass1', email: 'p@dravo.test' })
    assert.equal(made.status, 1, JSON.stringify(made))
    const issued = await partner('/bapi/user/getusertoken', { uid: made.data.id })
    assert.equal(issued.status, 1, JSON.stringify(issued))
    const token = issued.data
    const driveid = issued.driveid
    const project = await folder(driveid, 'root', 'project', token)
    await folder(driveid, 'root', 'elsewhere', token)
    const sub = await folder(driveid, project, 'sub', token)
    await file(driveid, project, 'inside.txt', 'inside the project', token)
    await file(driveid, sub, 'deeper.txt', 'deeper', token)

    // The administrator's session of this browser is gone: only the partner page's own token counts.
    await browser.context.clearCookies()
    await page.evaluate(() => localStorage.clear())
    const bodies = []
    page.on('request', (req) => {
      if (req.method() === 'POST' && new URL(req.url()).pathname.startsWith('/api/')) bodies.push([new URL(req.url()).pathname, req.postDataJSON()])
    })
    const now = Math.floor(Date.now() / 1000)
    const sign = crypto.createHash('sha1').update(PARTNER.keyid + PARTNER.keysecret + now).digest('hex')
    const query = (extra) => new URLSearchParams({ token, driveid, keyid: PARTNER.keyid, sign, now: String(now), root: project, ...extra }).toString()
    await page.goto(`${server.base}/thirdapp?${query({ hideside: '1', canshare: '1' })}`)
    await page.locator('[data-test="row-inside.txt"]').waitFor()
    await page.locator('[data-test=row-sub]').waitFor()
    assert.equal(await page.locator('[data-test=row-elsewhere]').count(), 0)
    assert.equal(await page.locator('[data-test=files-side]').count(), 0)
    await shot('partner')

    await page.locator('[data-test=row-sub] .files-name').click()
    await page.locator('[data-test="row-deeper.txt"]').waitFor()
    await page.locator('[data-test=crumb-root]').click()
    await page.locator('[data-test="row-inside.txt"]').waitFor()
    await page.locator('[data-test="row-inside.txt"] .ant-checkbox-input').check()
    await page.locator('[data-test=act-share]').waitFor()
    assert.equal(await page.locator('[data-test=act-zip]').count(), 0)
    assert.equal(await page.locator('[data-test=act-favorite]').count(), 0)
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=act-download]').click()])
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'inside the project')

    // The token lives in the tab only.
    assert.ok(!page.url().includes(token), 'the address no longer holds the token')
    assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), token)
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null)
    assert.equal((await browser.context.cookies()).filter((c) => c.value.includes(token) || c.name === 'token').length, 0)
    const files = bodies.filter(([p]) => p.startsWith('/api/file/'))
    assert.ok(files.length >= 3)
    for (const [p, body] of files) assert.equal(body.projectfileid, project, p)

    // Without a usable token or without the drive: the not-found view.
    for (const extra of [{ token: 'not-a-token' }, { driveid: '' }]) {
      await page.evaluate(() => sessionStorage.clear())
      await page.goto(`${server.base}/thirdapp?${query(extra)}`)
      await page.locator('[data-test=thirdapp-missing]').waitFor()
    }
    await shot('partner-missing')
  }, { part: 'views' })
})
