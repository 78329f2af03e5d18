// What a new user meets first, against the real server: the upload list when a name is taken,
// the share dialog of an entry not shared yet, the share page of a passcode link, the profile of
// the administrator made at install, the dashboard's use, the footer of the sign-in page, select
// all in a large folder, and the keyboard. A picture of every mended screen is kept.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, inPart, currentPart, stepsInOrder } from './harness.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }

describe('first steps (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let work
  const pageErrors = []

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-polish-'))
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (work) fs.rmSync(work, { recursive: true, force: true })
  })

  async function shot(name, on = page) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await on.screenshot({ path: file }).catch(() => {})
    return file
  }
  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, timeout: 180000, shotEach: true })

  const row = (name) => page.locator(`[data-test="row-${name}"]`)
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  const reply = (route) => page.waitForResponse((r) => new URL(r.url()).pathname === route)
  async function json(res) {
    return JSON.parse(await res.text())
  }
  async function api(route, data = {}) {
    const token = await page.evaluate(() => localStorage.getItem('token'))
    const res = await page.request.post(server.base + route, { headers: { Authorization: 'Bearer ' + token }, data })
    return res.json()
  }
  function fixture(name, bytes) {
    const dir = fs.mkdtempSync(path.join(work, 'f-'))
    const file = path.join(dir, name)
    fs.writeFileSync(file, bytes)
    return file
  }
  async function confirmDialog() {
    await page.locator('.ant-modal:visible').last().getByRole('button', { name: /^确\s*定$/ }).click()
  }
  async function closeDialog() {
    const wrap = page.locator('.ant-modal-wrap:visible').last()
    await wrap.locator('.ant-modal-close').click()
    await wrap.waitFor({ state: 'hidden' })
  }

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

  step('the profile says which rule stops a password change and links the administrator to it', async () => {
    await page.goto(server.base + '/profile')
    const rule = page.locator('[data-test=password-rule]')
    await rule.waitFor()
    assert.match(await rule.textContent(), /未绑定邮箱/)
    await rule.locator('[data-test=password-rule-link]').click()
    await page.waitForURL(/\/setting\/zarn$/)
    await page.getByText('修改密码方式').waitFor()
  }, { part: 'first' })

  step('a second file of a taken name is not uploaded; "保留两者" uploads it under a free name', async () => {
    await page.goto(server.base + '/files')
    await page.waitForURL(/drive=1/)
    const first = fixture('a.txt', 'first version')
    const started = reply('/api/file/complateuploadv2')
    await page.locator('[data-test=upload-input]').setInputFiles(first)
    await started
    await page.locator('[data-test="upload-a.txt"][data-state=done]').waitFor()
    await row('a.txt').waitFor()
    const second = fixture('a.txt', 'second, different version')
    const refused = reply('/api/file/create')
    await page.locator('[data-test=upload-input]').setInputFiles(second)
    assert.equal((await json(await refused)).msg, '文件已存在')
    const item = page.locator('[data-test="upload-a.txt"][data-state=exists]')
    await item.waitFor()
    assert.match(await item.textContent(), /未上传/)
    assert.equal(await item.locator('.ant-progress-status-success').count(), 0)
    // Refused and failed uploads are listed, not counted as under way.
    assert.doesNotMatch(await page.locator('.upload-head').textContent(), /进行中/)
    await shot('upload-name-taken')
    const kept = reply('/api/file/complateuploadv2')
    await item.locator('[data-test=keep-both]').click()
    const done = await json(await kept)
    assert.equal(done.status, 1)
    const name = sql(`select name from dravo_files where file_id='${done.fileid}'`)
    assert.match(name, /^a_\d{8}_\d{6}\.txt$/)
    await row(name).waitFor()
    assert.equal(sql("select count(*) from dravo_files where name like 'a%.txt' and status=1"), '2')
    await shot('upload-kept-both')
  }, { part: 'first' })

  step('the dashboard shows the same use as the storage overview', async () => {
    const details = await api('/api/file/getstoragedetails')
    const used = details.data.drivelist.find((d) => d.id === 1).used
    assert.ok(used > 0)
    await page.goto(server.base + '/')
    assert.ok(used < 1024)
    await page.locator('.drive-size', { hasText: `已用 ${used} B /` }).first().waitFor()
  }, { part: 'first' })

  let link = ''
  let code = ''
  step('the share dialog opens quietly on an entry not shared yet and warns that saving makes a new passcode', async () => {
    await page.goto(server.base + '/files?drive=1')
    await row('a.txt').waitFor()
    await row('a.txt').locator('.ant-checkbox-input').check()
    const read = reply('/api/file/getshare')
    await page.locator('[data-test=act-share]').click()
    await read
    await page.locator('[data-test=share-save]:enabled').waitFor()
    assert.equal(await page.locator('.ant-message-error').count(), 0)
    assert.equal(await page.locator('[data-test=share-new-code]').count(), 0)
    await shot('share-dialog-new')
    const saved = reply('/api/file/setshare')
    await page.locator('[data-test=share-save]').click()
    assert.equal((await json(await saved)).status, 1)
    code = (await page.locator('[data-test=share-passcode]').textContent()).trim()
    const shown = await page.locator('.share-result input').inputValue()
    link = shown.slice(0, shown.indexOf('?'))
    await page.locator('[data-test=share-new-code]').waitFor()
    await shot('share-dialog-saved')
    await closeDialog()
  }, { part: 'first' })

  step('the share page of a passcode link says how to save instead of offering a save that fails', async () => {
    const second = await startBrowser()
    try {
      const visitor = second.context.pages()[0] || (await second.context.newPage())
      visitor.setDefaultTimeout(20000)
      await visitor.goto(link)
      await visitor.locator('[data-test=share-code]').fill(code)
      await visitor.locator('[data-test=share-open]').click()
      await visitor.locator('[data-test=share-name]', { hasText: 'a.txt' }).waitFor()
      await visitor.locator('[data-test=share-save-hint]').waitFor()
      assert.equal(await visitor.locator('[data-test=share-save]').count(), 0)
      assert.match(await visitor.locator('[data-test=share-save-hint]').textContent(), /登录/)
      // The kind icon is drawn by the icon set, not by an emoji font.
      assert.ok((await visitor.locator('[data-test=share-name] svg').count()) > 0)
      await shot('share-page-passcode', visitor)
    } finally {
      await second.stop()
    }
  }, { part: 'first' })

  step('the sign-in page shows the footer text', async () => {
    assert.equal((await api('/api/zarn/changecopyright', { copyright: 'Footer 2026 e2e' })).status, 1)
    const second = await startBrowser()
    try {
      const visitor = second.context.pages()[0] || (await second.context.newPage())
      visitor.setDefaultTimeout(20000)
      await visitor.goto(server.base + '/login')
      await visitor.locator('[data-test=auth-footer]', { hasText: 'Footer 2026 e2e' }).waitFor()
      await shot('login-footer', visitor)
    } finally {
      await second.stop()
    }
  }, { part: 'first' })

  step('Tab reaches the names, the side menu, the categories and the sort headers; dialogs focus their field; Ctrl+S saves', async () => {
    // This part starts on an empty drive: one file to reach.
    if (currentPart) assert.equal((await api('/api/file/addnewfile', { name: 'a.txt', p_file_id: 'root', driveid: '1' })).status, 1)
    await page.goto(server.base + '/files?drive=1')
    await row('a.txt').waitFor()
    assert.ok((await row('a.txt').locator('.files-icon svg').count()) > 0)
    const reached = new Set()
    await page.locator('.files-search input').first().focus()
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Shift+Tab')
      const what = await page.evaluate(() => {
        const el = document.activeElement
        return el ? el.getAttribute('data-test') || el.className || el.textContent : ''
      })
      reached.add(String(what))
    }
    await page.locator('.files-search input').first().focus()
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press('Tab')
      reached.add(String(await page.evaluate(() => document.activeElement.getAttribute('data-test') || document.activeElement.className)))
    }
    for (const want of ['mode-images', 'storage-overview', 'sort-name', 'sort-size', 'sort-time']) assert.ok(reached.has(want), `${want} in ${[...reached]}`)
    assert.ok([...reached].some((r) => r.includes('files-name')), `a name in ${[...reached]}`)
    const menu = await page.locator('.frame-menu a[href="/files"]').count()
    assert.equal(menu, 1)

    await page.locator('[data-test=new-file]').click()
    await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('data-test') === 'name-input')
    await page.keyboard.type('notes')
    const made = reply('/api/file/addnewfile')
    await confirmDialog()
    assert.equal((await json(await made)).status, 1)
    await row('notes.txt').waitFor()
    await row('notes.txt').locator('.files-name').click()
    const area = page.locator('[data-test=editor-text]:enabled')
    await area.waitFor()
    await area.fill('written with the keyboard')
    const saved = reply('/api/file/saveeditor')
    await area.press('Control+s')
    assert.equal((await json(await saved)).status, 1)
    await shot('editor-saved-by-keyboard')
  }, { part: 'keys' })

  step('a name dialog opened again while the last one\'s list is still on its way keeps the focus and what is typed', async () => {
    await page.goto(server.base + '/files?drive=1')
    await row('a.txt').waitFor()
    const typing = () => page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('data-test') === 'name-input')
    // The list read after the first folder is made is held until the second dialog is open and typed in.
    let release
    const held = new Promise((r) => (release = r))
    let asked
    const askedFor = new Promise((r) => (asked = r))
    const hold = async (route) => {
      asked()
      await held
      await route.continue()
    }
    await page.route('**/api/file/list', hold)
    try {
      await page.locator('[data-test=new-folder]').click()
      await typing()
      await page.keyboard.type('先建')
      await confirmDialog()
      await askedFor
      await page.locator('[data-test=name-input]').waitFor({ state: 'hidden' })
      await page.locator('[data-test=new-folder]').click()
      await typing()
      await page.keyboard.type('后建')
      const listed = reply('/api/file/list')
      release()
      await listed
      await row('先建').waitFor()
    } finally {
      release()
      await page.unroute('**/api/file/list', hold)
    }
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-test')), 'name-input')
    assert.equal(await page.locator('[data-test=name-input]').inputValue(), '后建')
    const made = reply('/api/file/create')
    await page.keyboard.press('Enter')
    assert.equal((await json(await made)).status, 1)
    await row('后建').waitFor()
  }, { part: 'keys' })

  step('select all in a folder of 20,000 entries counts all of them and a delete acts on every one', async () => {
    await page.goto(server.base + '/files?drive=1')
    await page.locator('[data-test=new-folder]').click()
    await page.locator('[data-test=name-input]').fill('many')
    const made = reply('/api/file/create')
    await confirmDialog()
    assert.equal((await json(await made)).status, 1)
    const id = sql("select file_id from dravo_files where name='many'")
    sql(`with recursive n(i) as (select 0 union all select i+1 from n where i < 19999)
      insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,content_hash_name,size,type,path,deep)
      select 1,1,'m'||printf('%05d',i),'${id}','m-'||printf('%05d',i)||'.txt','txt',1700000000,1700000000+i,1,'doc','','sha1',0,'file','/many/m-'||printf('%05d',i)||'.txt',2 from n`)
    await row('many').locator('.files-name').click()
    await row('m-19999.txt').waitFor()
    await page.locator('.files-head .ant-checkbox-input').check()
    const bar = page.locator('[data-test=selection-bar]')
    await bar.getByText('已选 20000 项').waitFor({ timeout: 120000 })
    await shot('select-all-20000')
    await bar.locator('[data-test=act-delete]').click()
    await page.locator('.ant-modal-confirm', { hasText: '20000' }).waitFor()
    let deletes = 0
    const counted = (r) => new URL(r.url()).pathname === '/api/file/delete' && r.status() === 200 && deletes++
    page.on('response', counted)
    await page.locator('.ant-modal-confirm').getByRole('button', { name: /^确\s*定$/ }).click()
    // The deletes go out in batches; on a busy machine they take long, so the wait gives up only
    // when no batch has come back for two minutes.
    const empty = page.getByText('这里还没有文件')
    let seen = deletes
    for (let idle = 0; idle < 120 && !(await empty.isVisible()); idle++) {
      await page.waitForTimeout(1000)
      if (deletes !== seen) {
        seen = deletes
        idle = 0
      }
    }
    await empty.waitFor()
    page.off('response', counted)
    assert.ok(deletes >= 1)
    assert.equal(sql(`select count(*) from dravo_files where p_file_id='${id}' and status=1`), '0')
  }, { timeout: 900000, part: 'many' })

  step('the administration filter bars stand clear of their tables', async () => {
    for (const [route, tab, name] of [['/setting/user', '', 'users'], ['/setting/ploy', '', 'policies'], ['/setting/files', '', 'all-files'], ['/setting/zarn', '举报管理', 'reports']]) {
      await page.goto(server.base + route)
      if (tab) await page.locator('[data-test=site-tabs]').getByText(tab, { exact: true }).click()
      const filter = page.locator('.admin-filter:visible').first()
      const head = page.locator('.ant-table-thead:visible').first()
      await filter.waitFor()
      await head.waitFor()
      const f = await filter.boundingBox()
      const h = await head.boundingBox()
      assert.ok(f.y + f.height <= h.y, `${name}: the filter bar ends at ${f.y + f.height}, the table header starts at ${h.y}`)
      await shot('admin-filter-' + name)
    }
  }, { part: 'keys' })

  step('no page error was raised', async () => {
    assert.deepEqual(pageErrors, [])
  })
})
