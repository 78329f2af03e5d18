// The download nodes of the administration frame against the real server and the node stand-in
// (with an aria2c of its own): a node added, connected and seen online with its version and
// load, edited with its token left blank (the stored one still opens the node), a download into
// an S3 drive on moto run on the node with its progress on screen and its file in the drive
// screen, and the node deleted. Node titles are shown as text.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, inPart, currentPart, stepsInOrder } from './harness.mjs'
import { ownerGet, startNode, startSource } from './peers.mjs'
import { freePort, startMoto, toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const KiB = 1024

describe('download nodes (dravo binary, node stand-in, moto)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let node = null
  let moto = null
  let why = ''
  let source
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-nodes-'))
  const token = 'node-' + crypto.randomBytes(12).toString('hex')
  const version = '1.36.0-standin'
  const bucket = 'dravo-nodes-' + crypto.randomBytes(4).toString('hex')
  const payload = crypto.randomBytes(1024 * KiB)
  const title = '<b>节点一</b>'
  const pageErrors = []
  const replies = []
  const sent = []

  before(async () => {
    source = await startSource({ 'remote.bin': payload }, new Set(['remote.bin']))
    try {
      node = await startNode({ token, work: path.join(work, 'node'), version })
      moto = await startMoto()
      assert.equal((await fetch(`${moto.url}/${bucket}`, { method: 'PUT' })).status, 200)
    } catch (e) {
      if (!e.missing) throw e
      why = e.message
    }
    server = await startServer()
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
    page.on('request', (req) => {
      if (new URL(req.url()).pathname.startsWith('/api/zarn/')) sent.push(req.postData() || '')
    })
    page.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      const body = await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()} ${body.slice(0, 300)}`)
      if (replies.length > 10) replies.shift()
      if (body.includes(token)) pageErrors.push(`a reply carried the node's token: ${new URL(res.url()).pathname}`)
    })
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (failed() && node) console.log('--- node output (tail) ---\n' + node.output().slice(-2000))
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (node) await node.stop()
    if (moto) await moto.stop()
    if (source) await source.close()
    fs.rmSync(work, { recursive: true, force: true })
  })

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, replies, needs: () => why })
  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'nodes-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }
  const toast = (text) => toastOf(page, text)
  const modal = () => page.locator('.ant-modal-content:visible')
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  const form = () => page.locator('[data-test=node-form]')
  const input = (label) => form().locator('.ant-form-item', { has: page.locator('label', { hasText: new RegExp(`^${label}$`) }) }).locator('input').first()
  const nodeRow = (name) => page.locator('[data-test=node-table] tbody tr', { hasText: name })

  async function openNodes() {
    await page.goto(server.base + '/setting/zarn')
    await page.locator('[data-test=site-tabs]').getByText('下载节点', { exact: true }).click()
    await page.locator('[data-test=node-table]').waitFor()
  }
  // The supervisor writes the node's state in the background: the list is read again until the
  // row shows `text` in `cell`.
  async function refreshUntil(row, cell, text) {
    const end = Date.now() + 60000
    for (;;) {
      const got = (await row.locator(`[data-test=${cell}]`).innerText().catch(() => '')).trim()
      if (got === text) return
      if (Date.now() > end) throw new Error(`the node's ${cell} stayed "${got}", not "${text}"`)
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/zarn/getaria2list')),
        page.locator('[data-test=node-refresh]').click(),
      ])
      // The supervisor's pace, not a bound: the next read comes a little later.
      await page.waitForTimeout(200)
    }
  }

  step('the administrator signs in', async () => {
    const res = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '节点测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await res.json()).status, 1)
    await page.goto(server.base + '/login')
    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
    await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
  })

  step('the administrator adds the node, shown as text and offline', async () => {
    await openNodes()
    await page.locator('[data-test=node-add]').click()
    await input('名称').fill(title)
    await input('地址').fill('127.0.0.1')
    await input('端口').fill(String(node.port))
    await input('令牌').fill(token)
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加成功').waitFor()
    const row = nodeRow(title)
    await row.locator('[data-test=node-online]', { hasText: '离线' }).waitFor()
    assert.equal(await row.locator('b').count(), 0)
    assert.equal(sql('select token from dravo_aria2'), token)
  }, { part: 'nodes' })

  step('connected, the node is online with its version and load', async () => {
    const row = nodeRow(title)
    await row.locator('[data-test=node-connect]').click()
    await toast('提交成功').waitFor()
    await refreshUntil(row, 'node-online', '在线')
    await refreshUntil(row, 'node-version', version)
    assert.equal((await row.locator('[data-test=node-load]').innerText()).trim(), '0')
    await shot('online')
  }, { part: 'nodes' })

  // Saves the form of the node row `name` with `changes` and the token left blank.
  async function editNode(name, changes) {
    await nodeRow(name).locator('[data-test=node-edit]').click()
    assert.equal(await input('令牌').inputValue(), '')
    for (const [label, value] of Object.entries(changes)) await input(label).fill(value)
    sent.length = 0
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('编辑成功').waitFor()
    assert.equal(JSON.parse(sent.find((b) => b.includes('"title"'))).token, '')
  }

  step('edited with the token left blank, the node keeps the stored token', async () => {
    // Moved to a closed port and connected, the node is offline; moved back and connected, the
    // new supervisor dials with the row as stored, and the node opens only to the right token.
    await editNode(title, { 名称: '节点二', 端口: String(await freePort()) })
    const row = nodeRow('节点二')
    await row.waitFor()
    assert.equal(sql("select token from dravo_aria2 where title='节点二'"), token)
    await row.locator('[data-test=node-connect]').click()
    await toast('提交成功').waitFor()
    await refreshUntil(row, 'node-online', '离线')
    await editNode('节点二', { 端口: String(node.port) })
    assert.equal(sql("select token||'|'||port from dravo_aria2"), `${token}|${node.port}`)
    await row.locator('[data-test=node-connect]').click()
    await toast('提交成功').waitFor()
    await refreshUntil(row, 'node-online', '在线')
    await shot('edited')
  }, { part: 'nodes' })

  // The download part starts with the node as the nodes part leaves it after its edit, made
  // through the routes: titled 节点二, with its token, connected and online.
  if (currentPart === 'download') {
    step('the node is added through the routes and is online', async () => {
      const session = await page.evaluate(() => localStorage.getItem('token'))
      const call = async (route, data) => (await (await page.request.post(server.base + route, { data, headers: { Authorization: 'Bearer ' + session } })).json())
      assert.equal((await call('/api/zarn/savearia2', { title: '节点二', address: '127.0.0.1', port: String(node.port), token })).msg, '添加成功')
      assert.equal((await call('/api/zarn/connectaria2', { id: sql('select id from dravo_aria2') })).msg, '提交成功')
      await openNodes()
      await refreshUntil(nodeRow('节点二'), 'node-online', '在线')
    }, { part: 'download' })
  }

  step('a download into an S3 drive runs on the node with its progress on screen', async () => {
    sql(`insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,forcepathstyle,disablessl) values (2,'s3','s3',1,'e2e','us-east-1','${moto.endpoint}','testing','testing','${bucket}',1,1)`)
    sql("insert into dravo_drive (id,uid,ployid,name,type,capacity,addtime,def) values (2,1,2,'对象存储','s3',1073741824,0,0)")
    await page.locator('.frame-menu').getByText('离线下载', { exact: true }).click()
    await page.waitForURL('**/downloads')
    await page.locator('[data-test=download-add]').click()
    // The dialog reads the drives as it opens; starting waits for them.
    await modal().getByRole('button', { name: '开始下载' }).and(page.locator(':enabled')).waitFor()
    await page.locator('[data-test=download-urls]').fill(source.url('remote.bin'))
    await modal().locator('[data-test=download-drive]').click()
    await page.locator('.ant-select-item-option', { hasText: '对象存储' }).click()
    await modal().getByRole('button', { name: '开始下载' }).click()
    await toast('添加下载成功').waitFor()
    assert.equal(sql("select aid||'|'||driveid from dravo_download where src like '%remote.bin'"), sql('select id from dravo_aria2') + '|2')
    // The source holds after a quarter: the node's reports move the bar there.
    const row = page.locator('[data-test=download-row]', { has: page.locator('[data-test=download-name]', { hasText: 'remote.bin' }) })
    await row.locator('[data-test=download-size]', { hasText: '256 KB / 1 MB' }).waitFor({ timeout: 60000 })
    assert.equal((await row.locator('.ant-progress-text').innerText()).trim(), '25%')
    await shot('node-progress')
    // The node reports the download running: its load.
    await openNodes()
    await refreshUntil(nodeRow('节点二'), 'node-load', '1')
    source.release('remote.bin')
    // Stored in the drive, the download sends no more notices: the 已完成 list alone shows it.
    for (;;) {
      const state = sql("select status||'|'||zcstatus from dravo_download where src like '%remote.bin'")
      if (state === '4|1') break
      if (/^[35]\||\|3$/.test(state)) throw new Error(`the download ended as ${state}: ${sql("select error from dravo_download where src like '%remote.bin'")}`)
      await new Promise((r) => setTimeout(r, 100))
    }
    // The list of the tab the screen opens on is held until the 已完成 list has answered: the late
    // reply of the tab left behind must not replace the list now open.
    const listOf = (type) => (r) => new URL(r.url()).pathname === '/api/aria2/list' && JSON.parse(r.postData() || '{}').type === type
    let releaseFirst
    const first = new Promise((r) => (releaseFirst = r))
    await page.route('**/api/aria2/list', async (route) => {
      if (listOf('downloading')(route.request())) await first
      await route.continue()
    })
    try {
      const doneRead = page.waitForResponse((res) => listOf('done')(res.request()))
      await page.locator('.frame-menu').getByText('离线下载', { exact: true }).click()
      await page.locator('[data-test=download-tabs]').getByText('已完成', { exact: true }).click()
      await doneRead
      const lateRead = page.waitForResponse((res) => listOf('downloading')(res.request()))
      releaseFirst()
      await lateRead
    } finally {
      releaseFirst()
      await page.unroute('**/api/aria2/list')
    }
    const done = page.locator('[data-test=download-row]', { has: page.locator('[data-test=download-name]', { hasText: 'remote.bin' }) })
    await done.locator('[data-test=download-state]', { hasText: '已完成' }).waitFor()
    await shot('node-done')
  }, { part: 'download' })

  step('the stored file is in the S3 drive screen with its bytes', async () => {
    await page.goto(server.base + '/files?drive=2')
    const row = page.locator('[data-test="row-remote.bin"]')
    await row.locator('.ant-checkbox-input').check()
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=act-download]').click()])
    assert.ok(Buffer.compare(fs.readFileSync(await download.path()), payload) === 0, 'the bytes through the drive screen')
    const key = sql("select object from dravo_files where name='remote.bin' and drive_id=2")
    assert.match(key, /^e2e\//)
    const stored = await ownerGet(moto.endpoint, bucket, key)
    assert.equal(stored.status, 200, `the object ${key}`)
    assert.ok(Buffer.compare(stored.body, payload) === 0, `the bytes in the bucket at ${key}`)
  }, { part: 'download' })

  step('the node list fits a phone screen', async () => {
    await page.setViewportSize({ width: 390, height: 800 })
    try {
      await openNodes()
      await nodeRow('节点二').waitFor()
      await shot('phone')
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`)
    } finally {
      await page.setViewportSize({ width: 1280, height: 860 })
    }
  }, { part: 'nodes' })

  step('the node is deleted', async () => {
    await openNodes()
    const row = nodeRow('节点二')
    await row.locator('[data-test=node-delete]').click()
    await page.locator('.ant-popover:visible').getByRole('button', { name: '删除' }).click()
    await toast('删除成功').waitFor()
    await row.waitFor({ state: 'detached' })
    assert.equal(sql('select count(*) from dravo_aria2'), '0')
  }, { part: 'nodes' })

  it('the pages raised no errors and no reply carried the token', () => {
    assert.deepEqual(pageErrors, [])
  })
})
