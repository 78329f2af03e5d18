// The team library screens against the real server: an owner makes libraries on local disk
// and on S3 (moto) and grants a user level 2 and a group level 4; the level-2 user uploads a
// 20 MiB file in chunks and resumes it after a reload; the level-4 member sees no upload or
// delete button and a forced request is refused with the server's message; a changed grant
// shows on the next visit; rename, moves within and between libraries, trash and restore;
// a library share opened in a fresh browser; and the first rows of a 100,000-entry folder.
// A picture of every screen is kept in the run's screenshot folder.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, inPart, currentPart, stepsInOrder } from './harness.mjs'
import { freePort, waitForPort, toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const CAROL = { name: 'carol', password: 'Carol#pass1' }
const DAVE = { name: 'dave', password: 'Dave#pass1' }
const MiB = 1048576
const LOCAL = '团队文档'
const ARCHIVE = '归档库'
const STORE = '对象库'

describe('library screens (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let other
  let page
  let moto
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
    server = await startServer()
    browser = await startBrowser()
    other = await startBrowser()
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-libs-'))
    page = watch(browser.context.pages()[0] || (await browser.context.newPage()))
    lastPage = page
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (other) await other.stop()
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (moto && moto.exitCode === null) {
      moto.kill('SIGTERM')
      await new Promise((r) => moto.once('exit', r))
    }
    if (work) fs.rmSync(work, { recursive: true, force: true })
  })

  async function shot(p, name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, name.replace(/[^a-z0-9\u4e00-\u9fff]+/gi, '-') + '.png')
    await p.screenshot({ path: file }).catch(() => {})
    return file
  }

  const { step, failed } = stepsInOrder(it, {
    shot: (name) => shot(lastPage, name),
    page: () => lastPage,
    replies,
    timeout: 180000,
    shotEach: true,
    tell: () => `page errors: ${pageErrors.join(' | ')}`,
  })

  const toast = (p, text) => toastOf(p, text, { exact: true })
  const row = (p, name) => p.locator(`[data-test="row-${name}"]`)
  const sha1 = (buf) => crypto.createHash('sha1').update(buf).digest('hex')
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  const libId = (name) => sql(`select id from dravo_library where name='${name}'`)
  // A local library's folder, stored relative to the program folder when it lies inside it.
  const libFolder = (name) => path.resolve(server.home, sql(`select path from dravo_library where name='${name}'`))
  const entryId = (lib, name) => sql(`select file_id from dravo_libfiles where libid=${libId(lib)} and name='${name}' and status=1 order by id desc limit 1`)

  function fixture(name, bytes) {
    const file = path.join(work, name)
    fs.writeFileSync(file, bytes)
    return file
  }
  async function confirmDialog(p, title = '') {
    const dialog = title ? p.locator('.ant-modal:visible', { hasText: title }) : p.locator('.ant-modal:visible').last()
    await dialog.getByRole('button', { name: /^确\s*定$/ }).click()
  }
  async function closeDialog(p) {
    const wrap = p.locator('.ant-modal-wrap:visible').last()
    await wrap.locator('.ant-modal-close').click()
    await wrap.waitFor({ state: 'hidden' })
  }
  async function signOut(p) {
    await p.locator('[data-test=user-menu]').hover()
    await p.locator('[data-test=logout]').click()
    await p.waitForURL(/\/login/)
  }
  async function signIn(p, who) {
    await p.goto(server.base + '/login')
    await p.getByLabel('用户名 / 邮箱 / 手机号').fill(who.name)
    await p.getByLabel('密码', { exact: true }).fill(who.password)
    await p.getByRole('button', { name: '登录' }).click()
    await p.waitForURL(server.base + '/')
  }
  async function openLibrary(p, name) {
    await p.locator('.frame-menu').getByText('资料库', { exact: true }).click()
    await p.waitForURL(/\/library$/)
    await p.locator(`[data-test="lib-${name}"]`).click()
    await p.waitForURL(/\/library\/files\?lib=/)
    await p.locator('[data-test=library-name]', { hasText: name }).waitFor()
  }
  async function select(p, ...names) {
    for (const n of names) await row(p, n).locator('.ant-checkbox-input').check()
  }
  async function uploadDone(p, name, msg = '') {
    await p.locator(`[data-test="upload-${name}"][data-state=done]`, { hasText: msg }).last().waitFor({ timeout: 120000 })
  }
  const token = (p) => p.evaluate(() => localStorage.getItem('token'))
  async function api(p, route, body) {
    const res = await p.request.post(server.base + route, { data: body, headers: { Authorization: 'Bearer ' + (await token(p)) } })
    return { http: res.status(), ...(await res.json()) }
  }

  step('the owner installs, and makes a library on local disk, one on S3 and a second local one', async () => {
    const install = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    await signIn(page, ADMIN)
    // The bucket of the S3 policy; the browser reads each part's ETag, which the bucket exposes.
    const port = await freePort()
    moto = spawn('moto_server', ['-H', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' })
    // Wide: a busy machine starts moto slowly; the wait ends as soon as it listens.
    await waitForPort(port, 120000, () => moto.exitCode === null)
    const store = `http://127.0.0.1:${port}`
    assert.equal((await fetch(`${store}/e2e-libs`, { method: 'PUT' })).status, 200)
    const cors = '<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>PUT</AllowedMethod><AllowedMethod>GET</AllowedMethod><AllowedHeader>*</AllowedHeader><ExposeHeader>ETag</ExposeHeader></CORSRule></CORSConfiguration>'
    assert.equal((await fetch(`${store}/e2e-libs?cors`, { method: 'PUT', body: cors })).status, 200)
    sql(`insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,forcepathstyle,disablessl) values (2,'s3','s3',1,'e2e','us-east-1','127.0.0.1:${port}','testing','testing','e2e-libs',1,1)`)
    // The viewers' group: the default group's rights, so that its members see the library list.
    sql(`insert into dravo_auth_group (id,pid,title,status,rules,level,path) select 3,0,'访客组',1,rules,0,'/3' from dravo_auth_group where id=1`)
    for (const [who, groups] of [[CAROL, ['1']], [DAVE, ['3']]]) {
      const made = await api(page, '/api/set/adduser', { username: who.name, email: `${who.name}@dravo.test`, password: who.password, groupids: groups, status: 1, capacity: 1, unit: 'GB', ployid: 1 })
      assert.equal(made.msg, '添加用户成功')
    }
    await page.locator('.frame-menu').getByText('资料库', { exact: true }).click()
    await page.waitForURL(/\/library$/)
    for (const [name, ploy] of [[LOCAL, ''], [STORE, 's3（s3）'], [ARCHIVE, '']]) {
      await page.locator('[data-test=lib-create]').click()
      await page.locator('[data-test=lib-name]').fill(name)
      if (ploy) {
        await page.locator('[data-test=lib-ploy]').click()
        await page.locator('.ant-select-item-option', { hasText: ploy }).click()
      }
      await confirmDialog(page, '新建资料库')
      await toast(page, '添加资料库成功').waitFor()
      await page.locator(`[data-test="lib-${name}"]`).waitFor()
    }
    assert.equal(sql(`select type from dravo_library where name='${STORE}'`), 's3')
    assert.equal(await page.locator(`[data-test="lib-level-${LOCAL}"]`).textContent(), '创建者')
  })

  step('the owner grants a user level 2 and a group level 4 in the grants dialog; a new grant starts at 仅查看', async () => {
    await page.locator(`[data-test="lib-grants-${LOCAL}"]`).click()
    const dialog = page.locator('[data-test=lib-grants]').locator('..')
    const level = (who) => page.locator(`[data-test="grant-level-${who}"]`)
    // The dialog reads the library's grants as it opens; adding waits for them.
    await page.locator('[data-test=grant-add-user]:enabled').waitFor()
    await page.locator('[data-test=grant-user]').click()
    await page.locator('.ant-select-item-option', { hasText: CAROL.name }).click()
    // The server starts a new grant at 读写; the page sends the change to 仅查看 after the grant.
    const sent = []
    const onGrant = (req) => {
      if (req.url().endsWith('/api/library/addlibauth')) sent.push(req.postDataJSON())
    }
    page.on('request', onGrant)
    await page.locator('[data-test=grant-add-user]').click()
    await toast(page, '添加授权成功').waitFor()
    await page.locator(`[data-test="grant-${CAROL.name}"]`).waitFor()
    await level(CAROL.name).locator('.ant-select-selection-item', { hasText: '仅查看' }).waitFor()
    page.off('request', onGrant)
    assert.equal(sent.length, 2, JSON.stringify(sent))
    assert.ok(sent[0].uid > 0 && !('auth' in sent[0]) && !('libauthid' in sent[0]), JSON.stringify(sent[0]))
    assert.equal(sent[1].auth, 4)
    assert.equal(sent[1].libauthid, Number(sql(`select id from dravo_auth_lib where libid=${libId(LOCAL)} and uid=(select id from dravo_users where username='${CAROL.name}')`)))
    await level(CAROL.name).click()
    await page.locator('.ant-select-item-option:visible', { hasText: '读写' }).click()
    await toast(page, '修改授权成功').waitFor()
    await page.locator('[data-test=grant-group]').click()
    await page.locator('.ant-select-tree-title', { hasText: '访客组' }).click()
    await page.locator('[data-test=grant-add-group]').click()
    await page.locator('[data-test="grant-访客组"]').waitFor()
    await level('访客组').locator('.ant-select-selection-item', { hasText: '仅查看' }).waitFor()
    await shot(page, 'grants-dialog')
    assert.equal(sql(`select auth from dravo_auth_lib where libid=${libId(LOCAL)} and groupid=3`), '4')
    assert.equal(sql(`select auth from dravo_auth_lib where libid=${libId(LOCAL)} and uid=(select id from dravo_users where username='${CAROL.name}')`), '2')
    void dialog
    await closeDialog(page)
  }, { part: 'grants' })

  const big = crypto.randomBytes(20 * MiB)
  let carol
  step('the level-2 user uploads 20 MiB in chunks, reloads in the middle and resumes', async () => {
    carol = watch(other.context.pages()[0] || (await other.context.newPage()))
    lastPage = carol
    await signIn(carol, CAROL)
    await carol.locator('.frame-menu').getByText('资料库', { exact: true }).click()
    await carol.locator(`[data-test="lib-level-${LOCAL}"]`, { hasText: '读写' }).waitFor()
    await openLibrary(carol, LOCAL)
    const file = fixture('big.bin', big)
    // Chunks 0 and 1 go through; every later one is held until the page has reloaded, so the
    // reload always falls in the middle.
    let releaseHeld
    const held = new Promise((res) => (releaseHeld = res))
    await carol.route('**/api/library/putfilechunk**', async (r) => {
      if (!['0', '1'].includes(new URL(r.request().url()).searchParams.get('savename'))) {
        await held
        return r.abort().catch(() => {})
      }
      await r.continue().catch(() => {})
    })
    let finished = 0
    const counted = (res) => {
      if (res.url().includes('/api/library/putfilechunk') && res.status() === 200) finished++
    }
    carol.on('response', counted)
    await carol.locator('[data-test=upload-input]').setInputFiles(file)
    await carol.locator('[data-test="upload-big.bin"][data-state=uploading]').waitFor()
    while (finished < 2) await carol.waitForTimeout(50)
    carol.off('response', counted)
    await carol.reload()
    await carol.unroute('**/api/library/putfilechunk**')
    releaseHeld()
    await carol.locator('[data-test=upload-pending]', { hasText: 'big.bin' }).waitFor()
    await shot(carol, 'library-upload-pending')
    const sent = []
    const onReq = (req) => {
      if (req.url().includes('/api/library/putfilechunk')) sent.push(new URL(req.url()).searchParams.get('savename'))
    }
    carol.on('request', onReq)
    await carol.locator('[data-test=upload-input]').setInputFiles(file)
    await uploadDone(carol, 'big.bin', '上传成功')
    carol.off('request', onReq)
    assert.ok(sent.length >= 1 && sent.length <= 2, `chunks sent after the reload: ${sent}`)
    assert.ok(!sent.includes('0') && !sent.includes('1'), `chunks 0 and 1 were on the server already: ${sent}`)
    await row(carol, 'big.bin').waitFor()
    const res = await carol.request.get(`${server.base}/api/library/down/${entryId(LOCAL, 'big.bin')}/big.bin`)
    assert.equal(res.status(), 200)
    assert.equal(sha1(await res.body()), sha1(big))
  }, { timeout: 300000, part: 'grants' })

  step('the level-4 member sees no upload or delete button, and a forced delete is refused with the server\'s message', async () => {
    await signOut(carol)
    await signIn(carol, DAVE)
    await carol.locator('.frame-menu').getByText('资料库', { exact: true }).click()
    await carol.locator(`[data-test="lib-level-${LOCAL}"]`, { hasText: '仅查看' }).waitFor()
    await openLibrary(carol, LOCAL)
    await row(carol, 'big.bin').waitFor()
    assert.equal(await carol.locator('[data-test=upload-files]').count(), 0)
    assert.equal(await carol.locator('[data-test=new-folder]').count(), 0)
    await select(carol, 'big.bin')
    await carol.locator('[data-test=selection-bar]').waitFor()
    for (const b of ['act-delete', 'act-rename', 'act-move', 'act-download']) assert.equal(await carol.locator(`[data-test=${b}]`).count(), 0, b)
    const forced = await api(carol, '/api/library/deletefiles', { libid: libId(LOCAL), fileids: [entryId(LOCAL, 'big.bin')] })
    assert.equal(forced.http, 403)
    assert.equal(forced.msg, '您没有权限')
    assert.equal(sql(`select status from dravo_libfiles where file_id='${entryId(LOCAL, 'big.bin')}'`), '1')
    // The library's trash exists only for what a level allows; the grants of others are not shown.
    assert.equal(await carol.locator(`[data-test="lib-grants-${LOCAL}"]`).count(), 0)
  }, { part: 'grants' })

  step('a grant raised by the owner shows on the member\'s next visit', async () => {
    const grant = sql(`select id from dravo_auth_lib where libid=${libId(LOCAL)} and groupid=3`)
    lastPage = page
    const changed = await api(page, '/api/library/addlibauth', { libid: Number(libId(LOCAL)), libauthid: Number(grant), auth: 2 })
    assert.equal(changed.msg, '修改授权成功')
    lastPage = carol
    await carol.locator('[data-test=library-back]').click()
    await carol.locator(`[data-test="lib-level-${LOCAL}"]`, { hasText: '读写' }).waitFor()
    await openLibrary(carol, LOCAL)
    await carol.locator('[data-test=upload-files]').waitFor()
    assert.equal((await api(page, '/api/library/addlibauth', { libid: Number(libId(LOCAL)), libauthid: Number(grant), auth: 4 })).msg, '修改授权成功')
  }, { part: 'grants' })

  step('the owner uploads into the S3 library by presigned parts', async () => {
    lastPage = page
    await openLibrary(page, STORE)
    // No trash on a library outside local disk.
    assert.equal(await page.locator('[data-test=mode-trash]').count(), 0)
    const bytes = crypto.randomBytes(6 * MiB)
    const parts = []
    const onReq = (req) => {
      const u = new URL(req.url())
      if (u.origin !== server.base && req.method() === 'PUT') parts.push(u.searchParams.get('partNumber'))
    }
    page.on('request', onReq)
    await page.locator('[data-test=upload-input]').setInputFiles(fixture('store.bin', bytes))
    await uploadDone(page, 'store.bin', '上传成功')
    page.off('request', onReq)
    assert.deepEqual(parts, ['1', '2'])
    await row(page, 'store.bin').waitFor()
  }, { part: 'owner' })

  step('rename, a move between local libraries, a refused move to S3, trash and restore', async () => {
    await openLibrary(page, LOCAL)
    await page.locator('[data-test=new-file]').click()
    await page.locator('[data-test=name-input]').fill('notes.txt')
    await confirmDialog(page)
    await toast(page, '创建成功').waitFor()
    await select(page, 'notes.txt')
    await page.locator('[data-test=act-rename]').click()
    await page.locator('[data-test=name-input]').fill('plan.txt')
    await confirmDialog(page)
    await row(page, 'plan.txt').waitFor()
    assert.ok(fs.existsSync(path.join(libFolder(LOCAL), 'plan.txt')))
    // To the S3 library: the server refuses, and says why.
    await select(page, 'plan.txt')
    await page.locator('[data-test=act-move]').click()
    const picker = page.locator('.ant-modal', { hasText: '移动到' })
    await picker.locator('[data-test=picker-target]').click()
    await page.locator('.ant-select-item-option', { hasText: STORE }).click()
    await picker.locator('.ant-tree-title', { hasText: '全部文件' }).click()
    await confirmDialog(page, '移动到')
    await toast(page, '不可夸资料库移动').waitFor()
    await picker.waitFor({ state: 'hidden' })
    // To the other local library.
    await page.locator('[data-test=act-move]').click()
    await picker.waitFor()
    await picker.locator('[data-test=picker-target]').click()
    await page.locator('.ant-select-item-option', { hasText: ARCHIVE }).click()
    await picker.locator('.ant-tree-title', { hasText: '全部文件' }).click()
    await shot(page, 'library-move-picker')
    await confirmDialog(page, '移动到')
    await toast(page, '移动成功').waitFor()
    await row(page, 'plan.txt').waitFor({ state: 'detached' })
    assert.equal(sql(`select count(*) from dravo_libfiles where libid=${libId(ARCHIVE)} and name='plan.txt' and status=1`), '1')
    assert.ok(fs.existsSync(path.join(libFolder(ARCHIVE), 'plan.txt')))
    // Trash and restore in the local library.
    await page.locator('[data-test=new-folder]').click()
    await page.locator('[data-test=name-input]').fill('old')
    await confirmDialog(page)
    await row(page, 'old').waitFor()
    await select(page, 'old')
    await page.locator('[data-test=act-delete]').click()
    await confirmDialog(page)
    await toast(page, '删除成功').waitFor()
    await row(page, 'old').waitFor({ state: 'detached' })
    await page.locator('[data-test=mode-trash]').click()
    await select(page, 'old')
    await page.locator('[data-test=act-restore]').click()
    await confirmDialog(page, '还原到')
    await toast(page, '还原成功').waitFor()
    await page.locator('[data-test=mode-all]').click()
    await row(page, 'old').waitFor()
  }, { part: 'owner' })

  step('a library file is shared and the link opens in a fresh browser', async () => {
    // In its own part the owner comes here from the library list.
    if (currentPart) await openLibrary(page, LOCAL)
    await select(page, 'big.bin')
    await page.locator('[data-test=act-share]').click()
    await page.locator('[data-test=share-save]:enabled').waitFor()
    await page.locator('[data-test=share-save]').click()
    await toast(page, '分享成功').waitFor()
    const code = (await page.locator('[data-test=share-passcode]').textContent()).trim()
    const shown = await page.locator('.share-result input').inputValue()
    assert.match(shown, new RegExp(`/s/[A-Za-z0-9]{10}\\?pwd=${code}$`))
    await closeDialog(page)
    await row(page, 'big.bin').getByText('已分享').waitFor()
    await page.locator('.frame-menu').getByText('我的分享', { exact: true }).click()
    await page.locator('[data-test=share-place]').getByText('资料库').click()
    await page.locator('[data-test=share-table]').getByText('big.bin').waitFor()
    await shot(page, 'my-library-shares')
    const fresh = await startBrowser()
    try {
      const visitor = watch(fresh.context.pages()[0] || (await fresh.context.newPage()))
      lastPage = visitor
      await visitor.goto(shown)
      await visitor.locator('[data-test=share-name]', { hasText: 'big.bin' }).waitFor()
      await shot(visitor, 'library-share-page')
      const [download] = await Promise.all([visitor.waitForEvent('download'), visitor.locator('[data-test=share-download]').click()])
      assert.equal(sha1(fs.readFileSync(await download.path())), sha1(big))
    } finally {
      lastPage = page
      await fresh.stop()
    }
  }, { part: 'grants' })

  step('the first rows of a 100,000-entry library folder', async () => {
    await openLibrary(page, LOCAL)
    await page.locator('[data-test=new-folder]').click()
    await page.locator('[data-test=name-input]').fill('huge')
    await confirmDialog(page)
    await row(page, 'huge').waitFor()
    const id = entryId(LOCAL, 'huge')
    const lib = libId(LOCAL)
    sql(`with recursive n(i) as (select 0 union all select i+1 from n where i < 99999)
      insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,content_hash_name,size,type,path,deep)
      select 1,${lib},'lib'||printf('%06d',i),'${id}','entry-'||printf('%06d',i)||'.txt','txt',1700000000,1700000000+i,1,'doc','','sha1',i,'file','/huge/entry-'||printf('%06d',i)||'.txt',2 from n`)
    const started = Date.now()
    await row(page, 'huge').locator('.files-name').click()
    await row(page, 'entry-099999.txt').waitFor({ timeout: 300000 })
    console.log(`time to first rows of a 100,000-entry library folder: ${Date.now() - started} ms`)
    await shot(page, 'library-huge-folder')
  }, { timeout: 600000, part: 'owner' })

  step('the library screens at phone width', async () => {
    // In its own part this step follows the share step, which ends on my shares.
    if (currentPart) await openLibrary(page, LOCAL)
    await page.setViewportSize({ width: 390, height: 844 })
    await page.locator('[data-test=library-back]').click()
    await page.locator(`[data-test="lib-${LOCAL}"]`).waitFor()
    await shot(page, 'libraries-phone')
    await page.locator(`[data-test="lib-${LOCAL}"]`).click()
    await row(page, 'big.bin').waitFor()
    await page.waitForFunction(() => document.querySelector('.files-main').getBoundingClientRect().width > 300)
    await shot(page, 'library-files-phone')
    await page.setViewportSize({ width: 1280, height: 860 })
    assert.deepEqual(pageErrors, [])
  }, { part: 'grants' })
})
