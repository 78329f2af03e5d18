// The file screens against the real server: chunked uploads that resume after a
// reload and instant duplicates, a presigned multipart upload to an S3 drive on
// moto, previews, the text editor, rename / move / trash / restore, zip and unzip,
// and a folder of 100,000 entries. A picture of every screen is kept in the run's
// screenshot folder.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { PNG } from 'pngjs'
import { startServer, startBrowser, shotsDir, inPart, currentPart, stepsInOrder } from './harness.mjs'
import { freePort, waitForPort, toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const MiB = 1048576

describe('file screens (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let moto
  let work
  const pageErrors = []
  const replies = []

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-files-'))
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
    page.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      const body = res.request().method() === 'GET' ? '' : await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()} ${body.slice(0, 200)}`)
      if (replies.length > 10) replies.shift()
    })
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (moto && moto.exitCode === null) {
      moto.kill('SIGTERM')
      await new Promise((r) => moto.once('exit', r))
    }
    if (work) fs.rmSync(work, { recursive: true, force: true })
  })

  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file }).catch(() => {})
    return file
  }

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, replies, timeout: 120000, shotEach: true })

  // A toast with exactly this text (a shorter message may be part of an older one).
  const toast = (text) => toastOf(page, text, { exact: true })
  const row = (name) => page.locator(`[data-test="row-${name}"]`)
  const sha1 = (buf) => crypto.createHash('sha1').update(buf).digest('hex')
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()

  function fixture(name, bytes) {
    const file = path.join(work, name)
    fs.writeFileSync(file, bytes)
    return file
  }

  async function upload(file) {
    await page.locator('[data-test=upload-input]').setInputFiles(file)
  }
  async function uploadDone(name, msg = '') {
    // The item of this upload: earlier uploads of the same name stay in the list.
    await page.locator(`[data-test="upload-${name}"][data-state=done]`, { hasText: msg }).last().waitFor({ timeout: 60000 })
  }
  // The OK button of the dialog on top (the library spaces out two-character labels).
  async function confirmDialog(title = '') {
    const dialog = title ? page.locator('.ant-modal:visible', { hasText: title }) : page.locator('.ant-modal:visible').last()
    await dialog.getByRole('button', { name: /^确\s*定$/ }).click()
  }
  // Closes the dialog on top with its close button and waits until it is gone.
  async function closeDialog() {
    const wrap = page.locator('.ant-modal-wrap:visible').last()
    await wrap.locator('.ant-modal-close').click()
    await wrap.waitFor({ state: 'hidden' })
  }
  async function select(...names) {
    for (const n of names) await row(n).locator('.ant-checkbox-input').check()
  }
  async function openFolder(name) {
    await row(name).locator('.files-name').click()
    await page.waitForURL(/folder=/)
  }
  // Opens an entry by its name into the viewer `selector`. A listing refresh (after an upload's
  // notice) re-renders the rows, and a click that lands on a row being replaced is lost: the
  // click is made again until the viewer shows.
  async function openInto(name, selector) {
    for (let tries = 0; ; tries++) {
      if (await page.locator(selector).isVisible()) return
      await row(name).locator('.files-name').click()
      try {
        await page.locator(selector).waitFor({ timeout: 10000 })
        return
      } catch (e) {
        if (tries >= 4) throw e
      }
    }
  }
  async function goRoot() {
    await page.locator('[data-test=crumb-root]').click()
  }
  // The bytes a signed-in download of the row's file gives.
  async function downloaded(name) {
    const id = sql(`select file_id from dravo_files where name='${name}' and status=1 order by id desc limit 1`)
    const res = await page.request.get(`${server.base}/api/file/down/${id}/${encodeURIComponent(name)}`)
    assert.equal(res.status(), 200, `download of ${name}`)
    return res.body()
  }

  step('the administrator installs, signs in and opens the drive screen', async () => {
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
    await page.locator('.frame-menu').getByText('我的文件', { exact: true }).click()
    await page.waitForURL(/\/files\?drive=1/)
    await page.getByText('这里还没有文件').waitFor()
    await page.locator('[data-test=new-folder]').click()
    await page.locator('[data-test=name-input]').fill('docs')
    await confirmDialog()
    await toast('添加成功').waitFor()
    await row('docs').waitFor()
  })

  const big = crypto.randomBytes(20 * MiB)
  step('a 20 MiB upload in chunks survives a reload and resumes from the chunks on the server', async () => {
    const file = fixture('big.bin', big)
    // Chunks 0 and 1 go through; every later one is held until the page has reloaded, so the
    // reload always falls in the middle.
    let releaseHeld
    const held = new Promise((res) => (releaseHeld = res))
    await page.route('**/api/file/putfilechunk**', async (r) => {
      if (!['0', '1'].includes(new URL(r.request().url()).searchParams.get('savename'))) {
        await held
        return r.abort().catch(() => {})
      }
      await r.continue().catch(() => {})
    })
    let finished = 0
    const counted = (res) => {
      if (res.url().includes('/api/file/putfilechunk') && res.status() === 200) finished++
    }
    page.on('response', counted)
    await upload(file)
    await page.locator('[data-test="upload-big.bin"][data-state=uploading]').waitFor()
    while (finished < 2) await page.waitForTimeout(50)
    page.off('response', counted)
    await page.reload()
    await page.unroute('**/api/file/putfilechunk**')
    releaseHeld()
    // The interrupted upload is listed until the file is chosen again.
    await page.locator('[data-test=upload-pending]', { hasText: 'big.bin' }).waitFor()
    await shot('upload-pending-after-reload')
    const sent = []
    const onReq = (req) => {
      if (req.url().includes('/api/file/putfilechunk')) sent.push(new URL(req.url()).searchParams.get('savename'))
    }
    page.on('request', onReq)
    await upload(file)
    await uploadDone('big.bin', '上传成功')
    page.off('request', onReq)
    assert.ok(sent.length >= 1 && sent.length <= 2, `chunks sent after the reload: ${sent}`)
    assert.ok(!sent.includes('0') && !sent.includes('1'), `chunks 0 and 1 were on the server already: ${sent}`)
    await row('big.bin').waitFor()
    assert.equal(sha1(await downloaded('big.bin')), sha1(big))
  }, { part: 'upload' })

  step('the same content uploaded again is an instant upload, and both are listed', async () => {
    await openFolder('docs')
    const puts = []
    const onReq = (req) => req.url().includes('/api/file/putfilechunk') && puts.push(req.url())
    page.on('request', onReq)
    await upload(path.join(work, 'big.bin'))
    await uploadDone('big.bin', '秒传成功')
    page.off('request', onReq)
    assert.deepEqual(puts, [])
    await row('big.bin').waitFor()
    assert.equal(sql("select count(*) from dravo_files where name='big.bin' and status=1"), '2')
    await goRoot()
    await row('big.bin').waitFor()
  }, { part: 'upload' })

  step('an upload to an S3 drive on moto goes by presigned parts straight to the store', async () => {
    const port = await freePort()
    moto = spawn('moto_server', ['-H', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' })
    // Wide: a busy machine starts moto slowly; the wait ends as soon as it listens.
    await waitForPort(port, 120000, () => moto.exitCode === null)
    const store = `http://127.0.0.1:${port}`
    assert.equal((await fetch(`${store}/e2e-bucket`, { method: 'PUT' })).status, 200)
    // The browser reads each part's ETag, which the bucket must expose to it.
    const cors = '<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>PUT</AllowedMethod><AllowedMethod>GET</AllowedMethod><AllowedHeader>*</AllowedHeader><ExposeHeader>ETag</ExposeHeader></CORSRule></CORSConfiguration>'
    assert.equal((await fetch(`${store}/e2e-bucket?cors`, { method: 'PUT', body: cors })).status, 200)
    sql(`insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,forcepathstyle,disablessl) values (2,'s3','s3',1,'e2e','us-east-1','127.0.0.1:${port}','testing','testing','e2e-bucket',1,1)`)
    sql(`insert into dravo_drive (id,uid,ployid,name,type,capacity,addtime,def) values (2,1,2,'对象存储','s3',1073741824,0,0)`)
    await page.reload()
    await page.locator('[data-test=drive-switch]').click()
    await page.locator('.ant-select-item-option', { hasText: '对象存储' }).click()
    await page.waitForURL(/drive=2/)
    const bytes = crypto.randomBytes(11 * MiB)
    const parts = []
    const onReq = (req) => {
      const u = new URL(req.url())
      if (u.port === String(port) && req.method() === 'PUT') parts.push(u.searchParams.get('partNumber'))
    }
    page.on('request', onReq)
    await upload(fixture('store.bin', bytes))
    await uploadDone('store.bin', '上传成功')
    page.off('request', onReq)
    assert.deepEqual(parts, ['1', '2', '3'])
    await row('store.bin').waitFor()
    const key = sql("select object from dravo_files where name='store.bin'")
    const res = await fetch(`${store}/e2e-bucket/${key.split('/').map(encodeURIComponent).join('/')}`)
    assert.equal(sha1(Buffer.from(await res.arrayBuffer())), sha1(bytes))
    await page.locator('[data-test=drive-switch]').click()
    await page.locator('.ant-select-item-option', { hasText: '本地磁盘' }).click()
    await page.waitForURL(/drive=1/)
  }, { part: 'upload' })

  let skyBytes
  step('a picture and a video open in the previews', async () => {
    const png = new PNG({ width: 120, height: 80 })
    for (let i = 0; i < png.data.length; i += 4) png.data.set([30, 144, 255, 255], i)
    skyBytes = PNG.sync.write(png)
    await upload(fixture('sky.png', skyBytes))
    await uploadDone('sky.png')
    const video = path.join(work, 'clip.webm')
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x120:rate=10', '-c:v', 'libvpx', '-y', video])
    await upload(video)
    await uploadDone('clip.webm')
    await openInto('sky.png', '[data-test=preview-image]')
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-test=preview-image]')
      return el && el.complete && el.naturalWidth === 120
    })
    await shot('preview-picture')
    await closeDialog()
    await openInto('clip.webm', '[data-test=preview-video]')
    await page.waitForFunction(() => {
      const v = document.querySelector('[data-test=preview-video]')
      return v && v.readyState >= 1 && v.videoWidth === 160
    })
    await shot('preview-video')
    await closeDialog()
  }, { part: 'share' })

  step('a new text file is edited and saved', async () => {
    await page.locator('[data-test=new-file]').click()
    await page.locator('[data-test=name-input]').fill('notes.txt')
    await confirmDialog()
    await toast('创建成功').waitFor()
    await row('notes.txt').locator('.files-name').click()
    // The text can be typed once the file's text has arrived.
    const area = page.locator('[data-test=editor-text]:enabled')
    await area.waitFor()
    await area.fill('第一行\nsecond line\n')
    await page.locator('[data-test=editor-save]').click()
    await toast('保存成功').waitFor()
    await shot('text-editor')
    await closeDialog()
    assert.equal((await downloaded('notes.txt')).toString('utf8'), '第一行\nsecond line\n')
    // Opened again, the editor shows the saved text.
    await row('notes.txt').locator('.files-name').click()
    await page.waitForFunction(() => (document.querySelector('[data-test=editor-text]') || {}).value === '第一行\nsecond line\n')
    await closeDialog()
  }, { part: 'share' })

  step('rename, move into a folder, trash and restore', async () => {
    await select('notes.txt')
    await page.locator('[data-test=act-rename]').click()
    await page.locator('[data-test=name-input]').fill('plan.txt')
    await confirmDialog()
    await toast('重命名成功').waitFor()
    await row('plan.txt').waitFor()
    await select('plan.txt')
    await page.locator('[data-test=act-move]').click()
    const picker = page.locator('.ant-modal', { hasText: '移动到' })
    await picker.locator('.ant-tree-title', { hasText: 'docs' }).click()
    await shot('folder-picker')
    await confirmDialog('移动到')
    await toast('移动成功').waitFor()
    await row('plan.txt').waitFor({ state: 'detached' })
    await openFolder('docs')
    await select('plan.txt')
    await page.locator('[data-test=act-delete]').click()
    await confirmDialog()
    await toast('删除成功').waitFor()
    await row('plan.txt').waitFor({ state: 'detached' })
    await page.locator('[data-test=mode-trash]').click()
    await select('plan.txt')
    await page.locator('[data-test=act-restore]').click()
    await confirmDialog('还原到')
    await toast('还原成功').waitFor()
    await page.locator('[data-test=mode-all]').click()
    await row('plan.txt').waitFor()
  }, { part: 'share' })

  step('a folder is zipped and the archive unzipped', async () => {
    await select('docs')
    await page.locator('[data-test=act-zip]').click()
    await toast('添加压缩任务成功').waitFor()
    const archive = page.locator('[data-test^="row-归档_"][data-test$=".zip"]')
    await archive.waitFor({ timeout: 60000 })
    const name = (await archive.getAttribute('data-test')).slice(4)
    await select(name)
    await page.locator('[data-test=act-unzip]').click()
    await toast('添加解压任务成功').waitFor()
    const folderName = name.replace(/\./g, '_')
    await row(folderName).waitFor({ timeout: 60000 })
    // The archive is unpacked beside it on disk; recording the unpacked entries in the
    // tree is the folder scan's work.
    const unpacked = path.join(server.home, 'files/1', folderName, 'docs/big.bin')
    for (let i = 0; i < 300 && !(fs.existsSync(unpacked) && fs.statSync(unpacked).size === big.length); i++) await page.waitForTimeout(100)
    assert.equal(sha1(fs.readFileSync(unpacked)), sha1(big))
    await page.locator('[data-test=job]').waitFor({ state: 'detached', timeout: 30000 })
    await goRoot()
  }, { part: 'upload' })

  step('a folder of 100,000 entries opens and scrolls to its last entry', async () => {
    await page.locator('[data-test=new-folder]').click()
    await page.locator('[data-test=name-input]').fill('huge')
    await confirmDialog()
    await toast('添加成功').waitFor()
    const id = sql("select file_id from dravo_files where name='huge'")
    sql(`with recursive n(i) as (select 0 union all select i+1 from n where i < 99999)
      insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,content_hash_name,size,type,path,deep)
      select 1,1,'${'e2e'}'||printf('%06d',i),'${id}','entry-'||printf('%06d',i)||'.txt','txt',1700000000,1700000000+i,1,'doc','','sha1',i,'file','/huge/entry-'||printf('%06d',i)||'.txt',2 from n`)
    // The newest first by default: entry-099999 heads the list. (The listing's speed is measured
    // by bench/files.)
    await row('huge').locator('.files-name').click()
    await row('entry-099999.txt').waitFor()
    await shot('huge-folder')
    // Sorted by name on the server, then scrolled down to the last entry.
    await page.locator('[data-test=sort-name]').click()
    await row('entry-000000.txt').waitFor()
    const list = page.locator('[data-test=vlist]')
    // Pages arrive as the list is scrolled; on a busy machine they come slowly, so the loop
    // gives up only when nothing more has loaded for a minute.
    const loaded = () => page.locator('.files-count').textContent().catch(() => '')
    let last = await loaded()
    for (let idle = 0; idle < 600 && !(await row('entry-099999.txt').isVisible()); idle++) {
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight))
      await page.waitForTimeout(100)
      const now = await loaded()
      if (now !== last) {
        last = now
        idle = 0
      }
    }
    await row('entry-099999.txt').waitFor()
    await page.locator('.files-count', { hasText: /^共 100000 项$/ }).waitFor()
    await shot('huge-folder-end')
    // Selecting all stands for every entry of the folder.
    await page.locator('.files-head .ant-checkbox-input').check()
    await page.locator('[data-test=selection-bar]').getByText('已选 100000 项').waitFor()
    await page.locator('[data-test=selection-bar]').getByText('取消选择').click()
    await page.locator('[data-test=sort-time]').click()
  }, { timeout: 600000, part: 'huge' })

  step('the screens work at phone width and the storage overview opens', async () => {
    await goRoot()
    await page.setViewportSize({ width: 390, height: 844 })
    await row('big.bin').waitFor()
    // The side menu folds away: the listing gets the screen's width.
    await page.waitForFunction(() => document.querySelector('.files-main').getBoundingClientRect().width > 300)
    await shot('files-phone')
    await page.setViewportSize({ width: 1280, height: 860 })
    await page.locator('[data-test=storage-overview]').click()
    const overview = page.locator('.ant-modal', { hasText: '存储概览' })
    await overview.getByText('总容量').waitFor()
    await overview.getByText('对象存储').waitFor()
    await shot('storage-overview')
    await closeDialog()
    assert.deepEqual(pageErrors, [])
  }, { part: 'upload' })

  const BOB = { name: 'bob', password: 'Bob#pass1' }
  let link = ''
  let code = ''
  step('a picture is shared with a passcode and with another user, and listed under my shares', async () => {
    const token = await page.evaluate(() => localStorage.getItem('token'))
    const made = await page.request.post(server.base + '/api/set/adduser', {
      headers: { Authorization: 'Bearer ' + token },
      data: { username: BOB.name, email: 'bob@dravo.test', password: BOB.password, groupids: ['1'], status: 1, capacity: 1, unit: 'GB', ployid: 1 },
    })
    assert.equal((await made.json()).msg, '添加用户成功')
    // In its own part this step follows the trash step, which ends inside "docs".
    if (currentPart) await goRoot()
    await select('sky.png')
    await page.locator('[data-test=act-share]').click()
    await page.locator('[data-test=share-save]:enabled').waitFor()
    await page.locator('[data-test=share-useuser]').click()
    await page.locator('[data-test=share-users]').click()
    await page.locator('.ant-select-item-option', { hasText: BOB.name }).click()
    await page.locator('[data-test=share-save]').click()
    await toast('提交成功').waitFor()
    code = (await page.locator('[data-test=share-passcode]').textContent()).trim()
    assert.match(code, /^[A-Za-z0-9_-]{5}$/)
    const shown = await page.locator('.share-result input').inputValue()
    assert.match(shown, new RegExp(`/s/[A-Za-z0-9]{10}\\?pwd=${code}$`))
    link = shown.slice(0, shown.indexOf('?'))
    await shot('share-dialog')
    await closeDialog()
    await row('sky.png').getByText('已分享').waitFor()
    await page.locator('.frame-menu').getByText('我的分享', { exact: true }).click()
    await page.locator('[data-test=share-table]').getByText('sky.png').waitFor()
    await shot('my-shares')
  }, { part: 'share' })

  step('the share page opens in a fresh browser with the passcode, downloads the same bytes and saves into the other user\'s drive', async () => {
    const second = await startBrowser()
    try {
      const visitor = second.context.pages()[0] || (await second.context.newPage())
      visitor.setDefaultTimeout(20000)
      const errors = []
      visitor.on('pageerror', (e) => errors.push(e.message))
      await visitor.goto(server.base + '/login')
      await visitor.getByLabel('用户名 / 邮箱 / 手机号').fill(BOB.name)
      await visitor.getByLabel('密码', { exact: true }).fill(BOB.password)
      await visitor.getByRole('button', { name: '登录' }).click()
      await visitor.waitForURL(server.base + '/')
      await visitor.goto(link)
      await visitor.locator('[data-test=share-passcode-form]').waitFor()
      await visitor.locator('[data-test=share-code]').fill('wrong')
      await visitor.locator('[data-test=share-open]').click()
      await visitor.locator('.ant-message-notice-content', { hasText: '密码错误或信息不存在' }).waitFor()
      await visitor.locator('[data-test=share-code]').fill(code)
      await visitor.locator('[data-test=share-open]').click()
      await visitor.locator('[data-test=share-name]', { hasText: 'sky.png' }).waitFor()
      await visitor.screenshot({ path: path.join(shotsDir, 'share-page.png') })
      const [download] = await Promise.all([visitor.waitForEvent('download'), visitor.locator('[data-test=share-download]').click()])
      assert.deepEqual(fs.readFileSync(await download.path()), skyBytes)
      await visitor.locator('[data-test=share-save]').click()
      await visitor.locator('.ant-modal:visible').getByRole('button', { name: /^保\s*存$/ }).click()
      // The save copies the file before it answers, which a loaded machine may take long over.
      await visitor.locator('.ant-message-notice-content', { hasText: '转存文件成功' }).waitFor({ timeout: 120000 })
      const bob = sql(`select id from dravo_users where username='${BOB.name}'`)
      assert.equal(sql(`select count(*) from dravo_files where uid=${bob} and name='sky.png' and status=1`), '1')
      assert.deepEqual(errors, [])
    } finally {
      await second.stop()
    }
    assert.deepEqual(pageErrors, [])
  }, { part: 'share' })
})
