// The offline-download screen against the real server and a real aria2c: the daemon test, an HTTP
// download from a source the test holds half-way (the bar moves, pause and resume), the finished
// file found in the drive with its bytes, a failed download's error, and the download nodes'
// list of the administration frame.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, useMock } from './harness.mjs'
import { freePort, waitForPort } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const KiB = 1024

// aria2c cannot bind port 0: a free port is picked and the start retried when another took it.
async function startAria2(dir) {
  const secret = crypto.randomBytes(16).toString('hex')
  let last = ''
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort()
    const child = spawn('aria2c', [
      '--no-conf', '--enable-rpc', `--rpc-listen-port=${port}`, `--rpc-secret=${secret}`, '--seed-time=0',
      '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false',
      `--listen-port=${await freePort()}`, `--dir=${path.join(dir, 'default')}`, '--console-log-level=warn',
    ], { stdio: ['ignore', 'pipe', 'pipe'] })
    let exited = false
    child.on('exit', () => (exited = true))
    child.stdout.on('data', (c) => (last += c))
    child.stderr.on('data', (c) => (last += c))
    const failed = await new Promise((resolve) => {
      child.once('error', (e) => resolve(e))
      waitForPort(port, 15000, () => !exited).then(() => resolve(null), (e) => resolve(e))
    })
    if (!failed) {
      return {
        port,
        secret,
        stop: () => new Promise((r) => (exited ? r() : (child.once('exit', r), child.kill('SIGTERM')))),
      }
    }
    if (!exited) child.kill('SIGKILL')
    if (failed.code === 'ENOENT') throw new Error('aria2c is not installed')
  }
  throw new Error(`aria2c did not start:\n${last}`)
}

// An HTTP source with ranges. A reply of a held file stops after its first 256 KiB until release().
function startSource(files, held) {
  const waiting = new Map()
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1))
    const body = files[name]
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' })
      return res.end('not here')
    }
    let start = 0
    const m = /^bytes=(\d+)-/.exec(req.headers.range || '')
    if (m) start = Number(m[1])
    const headers = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', 'Content-Length': body.length - start }
    if (m) headers['Content-Range'] = `bytes ${start}-${body.length - 1}/${body.length}`
    res.writeHead(m ? 206 : 200, headers)
    if (!held.has(name)) return res.end(body.subarray(start))
    const cut = Math.min(body.length, start + 256 * KiB)
    res.write(body.subarray(start, cut))
    const rest = () => {
      waiting.delete(rest)
      if (!res.destroyed) res.end(body.subarray(cut))
    }
    waiting.set(rest, name)
    res.on('close', () => waiting.delete(rest))
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        base: `http://127.0.0.1:${server.address().port}/`,
        url: (name) => `http://127.0.0.1:${server.address().port}/${encodeURIComponent(name)}`,
        release(name) {
          held.delete(name)
          for (const [f, n] of [...waiting]) if (n === name) f()
        },
        close: () => new Promise((r) => (server.closeAllConnections(), server.close(() => r()))),
      })
    })
  })
}

// A torrent whose only source is the web seed `seed` (its files at seed/name/path), with a tracker
// that never answers; one piece holds every file.
function webSeededTorrent(name, files, seed) {
  const b = (v) => {
    if (typeof v === 'number') return Buffer.from(`i${v}e`)
    if (Buffer.isBuffer(v) || typeof v === 'string') {
      const buf = Buffer.from(v)
      return Buffer.concat([Buffer.from(`${buf.length}:`), buf])
    }
    if (Array.isArray(v)) return Buffer.concat([Buffer.from('l'), ...v.map(b), Buffer.from('e')])
    const keys = Object.keys(v).sort()
    return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [b(k), b(v[k])]), Buffer.from('e')])
  }
  const all = Buffer.concat(files.map(([, c]) => c))
  let piece = 16384
  while (piece < all.length) piece *= 2
  return b({
    announce: 'http://127.0.0.1:9/announce',
    info: {
      files: files.map(([p, c]) => ({ length: c.length, path: p.split('/') })),
      name,
      'piece length': piece,
      pieces: crypto.createHash('sha1').update(all).digest(),
    },
    'url-list': seed,
  })
}

describe('offline downloads (dravo binary, aria2c)', { concurrency: false, skip: useMock && 'the stand-in server has no download routes' }, () => {
  let server
  let browser
  let page
  let aria2 = null
  let aria2Why = ''
  let source
  let failed = false
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-dl-'))
  const payload = crypto.randomBytes(1024 * KiB)
  const partA = crypto.randomBytes(300 * KiB)
  const partB = crypto.randomBytes(300 * KiB)
  const pageErrors = []
  const replies = []

  before(async () => {
    const files = { 'slow.bin': payload, 'seed/pack/a.bin': partA, 'seed/pack/b.bin': partB }
    source = await startSource(files, new Set(['slow.bin', 'seed/pack/a.bin', 'seed/pack/b.bin']))
    files['pack.torrent'] = webSeededTorrent('pack', [['a.bin', partA], ['b.bin', partB]], source.base + 'seed/')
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
    if (failed && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (aria2) await aria2.stop()
    if (source) await source.close()
    fs.rmSync(work, { recursive: true, force: true })
  })

  function step(name, fn, needs = () => '') {
    it(name, async (t) => {
      if (failed) return t.skip('an earlier step failed')
      const missing = await needs()
      if (missing) return t.skip(missing)
      try {
        await fn()
      } catch (e) {
        failed = true
        const file = await shot('failed-' + name)
        console.log(`step "${name}" failed (screenshot: ${file}; page: ${page.url()})\nlast replies:\n  ${replies.join('\n  ')}`)
        throw e
      }
    })
  }
  const needAria2 = () => (aria2 ? '' : aria2Why)
  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'downloads-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }
  const toast = (text) => page.locator('.ant-message-notice-content', { hasText: text }).first()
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
  }, needAria2)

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
  }, needAria2)

  step('the finished file is in the chosen folder of the drive screen with its bytes', async () => {
    await page.goto(server.base + '/files?drive=1')
    await page.locator('[data-test="row-incoming"] .files-name').click()
    await page.waitForURL(/folder=/)
    await page.locator('[data-test="row-slow.bin"]').waitFor()
    const id = sql("select file_id from dravo_files where name='slow.bin' and status=1")
    const parent = sql("select p.name from dravo_files f join dravo_files p on p.file_id=f.p_file_id where f.name='slow.bin' and f.status=1")
    assert.equal(parent, 'incoming')
    const res = await page.request.get(`${server.base}/api/file/down/${id}/slow.bin`)
    assert.equal(res.status(), 200)
    assert.ok(Buffer.compare(await res.body(), payload) === 0, 'the bytes of slow.bin')
  }, needAria2)

  step('a web-seeded multi-file torrent lets the files be chosen, and is cancelled', async () => {
    await page.locator('.frame-menu').getByText('离线下载', { exact: true }).click()
    await page.waitForURL('**/downloads')
    await addDownload(source.url('pack.torrent'), 'incoming')
    const row = dlRow('pack')
    await row.locator('[data-test=download-files]').click()
    const choice = page.locator('.ant-modal-content:visible', { hasText: '选择要下载的文件' })
    await choice.locator('.ant-checkbox-wrapper', { hasText: 'a.bin' }).waitFor()
    await choice.locator('.ant-checkbox-wrapper', { hasText: 'b.bin' }).waitFor()
    await shot('torrent-files')
    await choice.locator('.ant-checkbox-wrapper', { hasText: 'a.bin' }).click()
    await choice.getByRole('button', { name: /^确\s*定$/ }).click()
    await toast('操作成功').waitFor()
    const gid = sql("select gid from dravo_download where type=1 and status in (1,2) order by id desc limit 1")
    const opt = await (await fetch(`http://127.0.0.1:${aria2.port}/jsonrpc`, {
      method: 'POST',
      body: JSON.stringify({ jsonrpc: '2.0', id: '1', method: 'aria2.getOption', params: [`token:${aria2.secret}`, gid] }),
    })).json()
    assert.equal(opt.result['select-file'], '2')
    await row.locator('[data-test=download-cancel]').click()
    await page.locator('.ant-modal-confirm').getByRole('button', { name: /^确\s*定$/ }).click()
    await toast('任务已删除').waitFor()
    await row.waitFor({ state: 'detached' })
    source.release('seed/pack/a.bin')
    source.release('seed/pack/b.bin')
  }, needAria2)

  step('a failed download shows the error as text and is deleted', async () => {
    await page.locator('.frame-menu').getByText('离线下载', { exact: true }).click()
    await page.waitForURL('**/downloads')
    const name = '<img src=x onerror=window.__hit=1>.bin'
    await addDownload(source.url(name))
    const row = page.locator('[data-test=download-row][data-status="3"]')
    await row.locator('[data-test=download-error]').waitFor({ timeout: 60000 })
    const error = (await row.locator('[data-test=download-error]').innerText()).trim()
    assert.ok(error.length > 0)
    assert.equal(await row.locator('img').count(), 0)
    assert.equal(await page.evaluate(() => window.__hit), undefined)
    await shot('failed-download')
    await row.locator('[data-test=download-cancel]').click()
    await page.locator('.ant-modal-confirm').getByRole('button', { name: /^确\s*定$/ }).click()
    await row.waitFor({ state: 'detached' })
    assert.equal(sql('select count(*) from dravo_download where status=3'), '0')
  }, needAria2)

  step('a failed transfer into the drive is retried from its row', async () => {
    // A finished download whose reading into the drive failed: its folder is beneath the
    // download folder, as the daemon left it.
    const folder = path.join(work, 'tmp', 'downloadtmp', '1700000000000000001')
    fs.mkdirSync(folder, { recursive: true })
    const bytes = crypto.randomBytes(40 * KiB)
    fs.writeFileSync(path.join(folder, 'again.bin'), bytes)
    const incoming = sql("select file_id from dravo_files where name='incoming' and status=1")
    sql(`insert into dravo_download (uid,driveid,status,zcstatus,type,src,gid,parent,pfileid,dst,attrs,error,addtime,aid) values (1,1,4,3,0,'http://x/again.bin','abcdefabcdefabcd','${folder}','${incoming}','/incoming','','存储空间写入失败',strftime('%s','now'),0)`)
    await page.reload()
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
  }, needAria2)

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
  }, needAria2)

  step('a download node is added, edited with the token left blank and deleted', async () => {
    await page.goto(server.base + '/setting/zarn')
    await page.locator('[data-test=site-tabs]').getByText('下载节点', { exact: true }).click()
    await page.locator('[data-test=node-add]').click()
    const form = page.locator('[data-test=node-form]')
    const input = (label) => form.locator('.ant-form-item', { has: page.locator('label', { hasText: new RegExp(`^${label}$`) }) }).locator('input').first()
    const closed = await freePort()
    await input('名称').fill('<b>节点一</b>')
    await input('地址').fill('127.0.0.1')
    await input('端口').fill(String(closed))
    await input('令牌').fill('node-secret')
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加成功').waitFor()
    const row = page.locator('[data-test=node-table] tbody tr', { hasText: '<b>节点一</b>' })
    await row.locator('[data-test=node-online]', { hasText: '离线' }).waitFor()
    assert.equal(await row.locator('b').count(), 0)
    await row.locator('[data-test=node-edit]').click()
    assert.equal(await input('令牌').inputValue(), '')
    await input('名称').fill('节点二')
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('编辑成功').waitFor()
    const edited = page.locator('[data-test=node-table] tbody tr', { hasText: '节点二' })
    await edited.waitFor()
    assert.equal(sql("select token from dravo_aria2 where title='节点二'"), 'node-secret')
    await shot('nodes')
    await edited.locator('[data-test=node-delete]').click()
    await page.locator('.ant-popover:visible').getByRole('button', { name: '删除' }).click()
    await toast('删除成功').waitFor()
    await edited.waitFor({ state: 'detached' })
    assert.equal(sql('select count(*) from dravo_aria2'), '0')
  })

  it('the pages raised no errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
