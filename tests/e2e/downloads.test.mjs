// The offline-download screen against the real server and a real aria2c: the daemon test, an HTTP
// download from a source the test holds half-way (the bar moves, pause and resume), a web-seeded
// torrent that completes with only the file chosen, a cancel, a failed download's error, a
// transfer into the drive that fails on the disk and is retried, and the finished files found and
// downloaded in the drive screen.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, inPart, stepsInOrder } from './harness.mjs'
import { toastOf } from './support.mjs'
import { startAria2, startSource, webSeededTorrent } from './peers.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const KiB = 1024

describe('offline downloads (dravo binary, aria2c)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let aria2 = null
  let aria2Why = ''
  let source
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-dl-'))
  const payload = crypto.randomBytes(1024 * KiB)
  // Two pieces each, so that leaving b.bin out of the choice leaves its pieces unfetched.
  const partA = crypto.randomBytes(512 * KiB)
  const partB = crypto.randomBytes(512 * KiB)
  const late = crypto.randomBytes(64 * KiB)
  const pageErrors = []
  const replies = []

  before(async () => {
    const files = { 'slow.bin': payload, 'stuck.bin': payload, 'late.bin': late, 'seed/pack/a.bin': partA, 'seed/pack/b.bin': partB }
    source = await startSource(files, new Set(['slow.bin', 'stuck.bin', 'seed/pack/a.bin', 'seed/pack/b.bin']))
    files['pack.torrent'] = webSeededTorrent('pack', [['a.bin', partA], ['b.bin', partB]], source.base + 'seed/', 256 * KiB)
    try {
      aria2 = await startAria2(work)
    } catch (e) {
      aria2Why = e.message
    }
    const config = aria2
      ? ['aria2:', `  rpcurl: "http://127.0.0.1:${aria2.port}/rpc"`, `  token: "${aria2.secret}"`, `  tmp_dir: "${path.join(work, 'tmp')}"`,
          '  interval: "1"', '  timeout: "5"', '  options: ""']
      : []
    server = await startServer({ config })
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
    page.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      const body = await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()} ${body.slice(0, 300)}`)
      if (replies.length > 10) replies.shift()
    })
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (aria2) await aria2.stop()
    if (source) await source.close()
    fs.rmSync(work, { recursive: true, force: true })
  })

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, replies })
  const needAria2 = () => (aria2 ? '' : aria2Why)
  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'downloads-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }
  const toast = (text) => toastOf(page, text)
  const modal = () => page.locator('.ant-modal-content:visible')
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  const dlRow = (name) => page.locator('[data-test=download-row]', { has: page.locator('[data-test=download-name]', { hasText: name }) })
  async function api(route, body = {}) {
    const token = await page.evaluate(() => localStorage.getItem('token'))
    const res = await page.request.post(server.base + route, { data: body, headers: { Authorization: 'Bearer ' + token } })
    return res.json()
  }
  async function addDownload(url, folder) {
    await page.locator('[data-test=download-add]').click()
    // The dialog reads the drives as it opens; starting waits for them.
    await modal().getByRole('button', { name: '开始下载' }).and(page.locator(':enabled')).waitFor()
    await page.locator('[data-test=download-urls]').fill(url)
    if (folder) {
      await page.locator('[data-test=download-pick]').click()
      const picker = page.locator('.ant-modal-content:visible', { hasText: '保存到' }).last()
      await picker.locator('.ant-tree-node-content-wrapper', { hasText: folder }).click()
      await picker.getByRole('button', { name: /^确\s*定$/ }).click()
      await page.locator('[data-test=download-folder]').and(page.locator(`[value="/${folder}"]`)).waitFor()
    }
    await modal().getByRole('button', { name: '开始下载' }).click()
    await toast('添加下载成功').waitFor()
  }

  step('the administrator signs in and the daemon test reaches aria2', async () => {
    const res = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '下载测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await res.json()).status, 1)
    await page.goto(server.base + '/login')
    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
    await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
    assert.equal((await api('/api/file/create', { type: 'folder', name: 'incoming', driveid: '1', p_file_id: 'root' })).status, 1)
    await page.locator('.frame-menu').getByText('离线下载', { exact: true }).click()
    await page.waitForURL('**/downloads')
    await page.getByText('暂无下载').waitFor()
    await page.locator('[data-test=download-test]').click()
    await toast('连接成功，aria2 版本').waitFor()
  }, { needs: needAria2 })

  step('an HTTP download into the chosen folder shows its bar moving, pauses and resumes', async () => {
    await addDownload(source.url('slow.bin'), 'incoming')
    const row = dlRow('slow.bin')
    // The source holds after a quarter: the notices move the bar there and no further.
    await page.waitForFunction(() => {
      const bar = document.querySelector('[data-test=download-row] [data-test=download-progress]')
      return bar && Number(bar.dataset.done) >= 256 * 1024
    })
    await row.locator('[data-test=download-size]', { hasText: '256 KB / 1 MB' }).waitFor()
    assert.equal((await row.locator('.ant-progress-text').innerText()).trim(), '25%')
    await row.locator('[data-test=download-speed]').waitFor()
    await shot('progress')
    await row.locator('[data-test=download-pause]').click()
    await page.locator('[data-test=download-row][data-status="2"]').waitFor()
    assert.equal(sql("select status from dravo_download where src like '%slow.bin'"), '2')
    source.release('slow.bin')
    await row.locator('[data-test=download-resume]').click()
    // Done and read into the drive: it leaves the list of running downloads.
    await row.waitFor({ state: 'detached', timeout: 60000 })
    await page.locator('[data-test=download-tabs]').getByText('已完成', { exact: true }).click()
    await dlRow('slow.bin').locator('[data-test=download-state]', { hasText: '已完成' }).waitFor()
    await shot('done')
  }, { needs: needAria2, part: 'http' })

  // The file `name` in the drive screen below `folders`, downloaded through the screen's button.
  async function fromDriveScreen(folders, name) {
    await page.goto(server.base + '/files?drive=1')
    for (const f of folders) {
      await page.locator(`[data-test="row-${f}"] .files-name`).click()
      await page.locator('.ant-breadcrumb', { hasText: f }).waitFor()
    }
    const row = page.locator(`[data-test="row-${name}"]`)
    await row.locator('.ant-checkbox-input').check()
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=act-download]').click()])
    assert.equal(download.suggestedFilename(), name)
    return fs.readFileSync(await download.path())
  }
  const openDownloads = async () => {
    await page.locator('.frame-menu').getByText('离线下载', { exact: true }).click()
    await page.waitForURL('**/downloads')
  }

  step('the finished file is in the chosen folder of the drive screen with its bytes', async () => {
    const parent = sql("select p.name from dravo_files f join dravo_files p on p.file_id=f.p_file_id where f.name='slow.bin' and f.status=1")
    assert.equal(parent, 'incoming')
    assert.ok(Buffer.compare(await fromDriveScreen(['incoming'], 'slow.bin'), payload) === 0, 'the bytes of slow.bin')
  }, { needs: needAria2, part: 'http' })

  step('a web-seeded multi-file torrent completes with only the chosen file', async () => {
    await openDownloads()
    await addDownload(source.url('pack.torrent'), 'incoming')
    const row = dlRow('pack')
    // A first piece arrives, then the source holds.
    await page.waitForFunction(() => {
      const bar = document.querySelector('[data-test=download-row] [data-test=download-progress]')
      return bar && Number(bar.dataset.done) >= 256 * 1024
    }, null, { timeout: 60000 })
    await row.locator('[data-test=download-files]').click()
    const choice = page.locator('.ant-modal-content:visible', { hasText: '选择要下载的文件' })
    await choice.locator('.ant-checkbox-wrapper', { hasText: 'a.bin' }).waitFor()
    await choice.locator('.ant-checkbox-wrapper', { hasText: 'b.bin' }).click()
    await shot('torrent-files')
    await choice.getByRole('button', { name: /^确\s*定$/ }).click()
    await toast('操作成功').waitFor()
    const gid = sql("select gid from dravo_download where type=1 and status in (1,2) order by id desc limit 1")
    assert.equal((await aria2.call('aria2.getOption', gid))['select-file'], '1')
    source.release('seed/pack/a.bin')
    source.release('seed/pack/b.bin')
    await row.waitFor({ state: 'detached', timeout: 60000 })
    await page.locator('[data-test=download-tabs]').getByText('已完成', { exact: true }).click()
    await dlRow('pack').locator('[data-test=download-state]', { hasText: '已完成' }).waitFor()
    // b.bin's first piece lay on the disk of the download: only the chosen file is in the drive.
    assert.equal(sql("select count(*) from dravo_files where name='b.bin'"), '0')
    const folder = sql("select p.name from dravo_files f join dravo_files p on p.file_id=f.p_file_id where f.name='a.bin' and f.status=1")
    assert.equal(folder, 'pack')
    assert.ok(Buffer.compare(await fromDriveScreen(['incoming', 'pack'], 'a.bin'), partA) === 0, 'the bytes of a.bin')
    assert.equal(await page.locator('[data-test="row-b.bin"]').count(), 0)
  }, { needs: needAria2, part: 'torrent' })

  step('a running download is cancelled and leaves the daemon', async () => {
    await openDownloads()
    await addDownload(source.url('stuck.bin'))
    const row = dlRow('stuck.bin')
    await row.locator('[data-test=download-size]', { hasText: '256 KB / 1 MB' }).waitFor({ timeout: 60000 })
    const gid = sql("select gid from dravo_download where src like '%stuck.bin'")
    await row.locator('[data-test=download-cancel]').click()
    await page.locator('.ant-modal-confirm').getByRole('button', { name: /^确\s*定$/ }).click()
    await toast('任务已删除').waitFor()
    await row.waitFor({ state: 'detached' })
    // Cancelled, not finished: kept with its state for the list of ended downloads.
    assert.equal(sql("select status from dravo_download where src like '%stuck.bin'"), '5')
    const active = await aria2.call('aria2.tellActive', ['gid'])
    assert.ok(!active.some((d) => d.gid === gid), 'aria2 no longer runs it')
  }, { needs: needAria2, part: 'ends' })

  step('a failed download shows the error as text and is deleted', async () => {
    await openDownloads()
    const name = '<img src=x onerror=window.__hit=1>.bin'
    await addDownload(source.url(name))
    const row = page.locator('[data-test=download-row][data-status="3"]')
    await row.locator('[data-test=download-error]').waitFor({ timeout: 60000 })
    const error = (await row.locator('[data-test=download-error]').innerText()).trim()
    assert.ok(error.length > 0)
    // aria2's own words, as text.
    assert.equal(error, sql('select error from dravo_download where status=3'))
    assert.equal(await row.locator('img').count(), 0)
    assert.equal(await page.evaluate(() => window.__hit), undefined)
    await shot('failed-download')
    await row.locator('[data-test=download-cancel]').click()
    await page.locator('.ant-modal-confirm').getByRole('button', { name: /^确\s*定$/ }).click()
    await row.waitFor({ state: 'detached' })
    assert.equal(sql('select count(*) from dravo_download where status=3'), '0')
  }, { needs: needAria2, part: 'ends' })

  step('a transfer that fails on the disk shows its error and is retried from its row', async () => {
    assert.equal((await api('/api/file/create', { type: 'folder', name: 'blocked', driveid: '1', p_file_id: 'root' })).status, 1)
    // A file where the folder's directory belongs: the transfer cannot make it.
    const root = path.join(server.home, 'files', '1')
    assert.ok(fs.existsSync(path.join(root, 'incoming', 'slow.bin')), 'the drive keeps its files below ' + root)
    const blocker = path.join(root, 'blocked')
    fs.rmSync(blocker, { recursive: true, force: true })
    fs.writeFileSync(blocker, 'in the way')
    await openDownloads()
    await addDownload(source.url('late.bin'), 'blocked')
    const row = page.locator('[data-test=download-row][data-zcstatus="3"]')
    await row.locator('[data-test=download-state]', { hasText: '转存失败' }).waitFor({ timeout: 60000 })
    const error = (await row.locator('[data-test=download-error]').innerText()).trim()
    assert.equal(error, sql("select error from dravo_download where src like '%late.bin'"))
    assert.match(error, /转存文件错误/)
    await shot('transfer-failed')
    fs.rmSync(blocker)
    await row.locator('[data-test=download-retry]').click()
    await toast('提交成功').waitFor()
    await dlRow('late.bin').waitFor({ state: 'detached', timeout: 60000 })
    assert.equal(sql("select zcstatus from dravo_download where src like '%late.bin'"), '1')
    assert.ok(Buffer.compare(await fromDriveScreen(['blocked'], 'late.bin'), late) === 0, 'the bytes of late.bin')
  }, { needs: needAria2, part: 'http' })

  step('a failed transfer into the drive is retried from its row', async () => {
    // A finished download whose reading into the drive failed: its folder is beneath the
    // download folder, as the daemon left it.
    const folder = path.join(work, 'tmp', 'downloadtmp', '1700000000000000001')
    fs.mkdirSync(folder, { recursive: true })
    const bytes = crypto.randomBytes(40 * KiB)
    fs.writeFileSync(path.join(folder, 'again.bin'), bytes)
    const incoming = sql("select file_id from dravo_files where name='incoming' and status=1")
    sql(`insert into dravo_download (uid,driveid,status,zcstatus,type,src,gid,parent,pfileid,dst,attrs,error,addtime,aid) values (1,1,4,3,0,'http://x/again.bin','abcdefabcdefabcd','${folder}','${incoming}','/incoming','','存储空间写入失败',strftime('%s','now'),0)`)
    await page.goto(server.base + '/downloads')
    const row = page.locator('[data-test=download-row][data-zcstatus="3"]')
    await row.locator('[data-test=download-state]', { hasText: '转存失败' }).waitFor()
    await row.locator('[data-test=download-error]', { hasText: '存储空间写入失败' }).waitFor()
    await row.locator('[data-test=download-retry]').click()
    await toast('提交成功').waitFor()
    // Read into the drive: the row leaves the running downloads (a transfer under way stays).
    await dlRow('again.bin').waitFor({ state: 'detached', timeout: 60000 })
    const id = sql("select f.file_id from dravo_files f join dravo_files p on p.file_id=f.p_file_id where f.name='again.bin' and f.status=1 and p.name='incoming'")
    assert.ok(id, 'again.bin is in incoming')
    const res = await page.request.get(`${server.base}/api/file/down/${id}/again.bin`)
    assert.ok(Buffer.compare(await res.body(), bytes) === 0, 'the bytes of again.bin')
  }, { needs: needAria2, part: 'http' })

  step('the download list fits a phone screen', async () => {
    await page.setViewportSize({ width: 390, height: 800 })
    try {
      await page.locator('[data-test=download-tabs]').getByText('已完成', { exact: true }).click()
      await dlRow('slow.bin').waitFor()
      await dlRow('again.bin').waitFor()
      assert.equal(await dlRow('again.bin').locator('[data-test=download-error]').count(), 0)
      await shot('phone')
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`)
      const box = await dlRow('slow.bin').locator('[data-test=download-cancel]').boundingBox()
      assert.ok(box && box.x + box.width <= 390, JSON.stringify(box))
    } finally {
      await page.setViewportSize({ width: 1280, height: 860 })
    }
  }, { needs: needAria2, part: 'http' })

  it('the pages raised no errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
