// The image-hosting screen against the real server and moto: configurations on a local and an
// S3 drive, the default switched, pictures sent through the upload list, each link format copied
// (read back from the clipboard) and opened in a fresh browser without sign-in under the
// anti-hotlink rule, a name with quotes and brackets, search, order, pages, groups, deletes with
// and without the trash, and the screen at phone width.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { PNG } from 'pngjs'
import { chromium } from 'playwright-core'
import { startServer, startBrowser, shotsDir, inPart, currentPart, stepsInOrder } from './harness.mjs'
import { startMoto, toastOf } from './support.mjs'

// A checkbox's input, whether the component put the attribute on it or on its wrapper.
const INPUT = 'xpath=descendant-or-self::input'
const ADMIN = { name: 'admin', password: 'Admin#pass1' }
// Quotes, angle and square brackets, parentheses, "#" and "%": each can end an address, an
// attribute or a Markdown bracket.
const TRICKY = `it's "q" <b>[x](y) #1%.png`
const TRICKY_ENCODED = 'it%27s%20%22q%22%20%3Cb%3E%5Bx%5D%28y%29%20%231%25.png'

function picture(width, height, rgb) {
  const png = new PNG({ width, height })
  for (let i = 0; i < png.data.length; i += 4) png.data.set([...rgb, 255], i)
  return PNG.sync.write(png)
}
const sha1 = (buf) => crypto.createHash('sha1').update(buf).digest('hex')

describe('image hosting (dravo binary, moto)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let moto = null
  let motoWhy = ''
  let fresh = null
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-hosting-'))
  const pageErrors = []
  const replies = []
  const bytes = { 'sky.png': picture(64, 40, [30, 144, 255]), [TRICKY]: picture(50, 30, [250, 120, 20]), 'sea.png': picture(40, 64, [10, 200, 120]) }

  before(async () => {
    try {
      moto = await startMoto()
    } catch (e) {
      if (!e.missing) throw e
      motoWhy = e.message
    }
    server = await startServer()
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(30000)
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base })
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
    if (fresh) await fresh.close()
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (moto) await moto.stop()
    fs.rmSync(work, { recursive: true, force: true })
  })

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, replies, timeout: 180000, shotEach: true })
  const needMoto = () => (moto ? '' : motoWhy)
  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'hosting-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }
  const toast = (text) => toastOf(page, text)
  const modal = (title) => page.locator('.ant-modal-content:visible', { hasText: title }).last()
  const okButton = (m, label) => m.getByRole('button', { name: new RegExp(`^${label.split('').join('\\s*')}$`) })
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  async function api(route, body = {}) {
    const token = await page.evaluate(() => localStorage.getItem('token'))
    const res = await page.request.post(server.base + route, { data: body, headers: { Authorization: 'Bearer ' + token } })
    return res.json()
  }
  async function choose(selectLocator, option) {
    await selectLocator.click()
    await page.locator('.ant-select-dropdown:visible .ant-select-item-option', { hasText: option }).first().click()
  }
  const tabTo = (label) => page.locator('[data-test=hosting-tabs] .ant-tabs-tab', { hasText: label }).click()
  const configRow = (title) => page.locator(`[data-test=config-row][data-title="${title}"]`)
  const hostedCard = (name) => page.locator('[data-test=hosted-row]').filter({ has: page.locator('.hosted-name', { hasText: name }) })
  const doneItem = (name) => page.locator('[data-test=hosting-done]').filter({ has: page.locator('.hosting-done-name', { hasText: name }) })
  async function hosted() {
    return (await api('/api/tuchuang/gettuchuangfile', { page: 0, limit: 0 })).data
  }
  async function hostedNamed(name) {
    const row = (await hosted()).find((r) => r.name.endsWith('_' + name))
    assert.ok(row, `hosted row of ${name}`)
    return row
  }
  // The text a click on `button` puts on the clipboard (emptied first, so an older copy is never
  // taken for this one).
  async function copiedBy(button) {
    await page.evaluate(() => navigator.clipboard.writeText(''))
    await button.click()
    for (let waited = 0; ; waited += 100) {
      const text = await page.evaluate(() => navigator.clipboard.readText())
      if (text) return text
      if (waited > 30000) throw new Error('nothing was copied')
      await page.waitForTimeout(100)
    }
  }

  async function addConfig(title, drive, folder, makeDefault) {
    await page.locator('[data-test=config-add]').click()
    const dialog = modal('添加图床')
    // The dialog reads the drives as it opens; saving waits for them.
    await dialog.locator('.ant-modal-footer .ant-btn-primary:enabled').waitFor()
    await dialog.locator('[data-test=config-title]').fill(title)
    await choose(dialog.locator('[data-test=config-drive]'), drive)
    if (folder) {
      await dialog.locator('[data-test=config-pick]').click()
      const picker = modal('选择图床文件夹')
      await picker.locator('.ant-tree-node-content-wrapper', { hasText: folder }).click()
      await okButton(picker, '确定').click()
      await dialog.locator(`[data-test=config-folder][value="/${folder}"]`).waitFor()
    }
    const box = dialog.locator('[data-test=config-def]').locator(INPUT)
    if ((await box.isChecked()) !== makeDefault) await box.click()
    await okButton(dialog, '保存').click()
    await toast('保存成功').waitFor()
    await configRow(title).waitFor()
  }
  async function upload(name) {
    const file = path.join(work, name)
    fs.writeFileSync(file, bytes[name])
    await tabTo('上传图片')
    await page.locator('[data-test=hosting-input]').setInputFiles(file)
    await page.locator(`[data-test="upload-${name.replace(/["\\]/g, '\\$&')}"][data-state=done]`).waitFor({ timeout: 60000 })
    await doneItem(name).waitFor()
  }

  // A second browser with nothing signed in, on a page of the site, so its requests carry the
  // site as their Referer.
  async function freshPage() {
    if (!fresh) {
      fresh = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] })
    }
    const context = await fresh.newContext()
    const p = await context.newPage()
    await p.goto(server.base + '/login')
    return p
  }
  async function fetchedIn(p, link) {
    const got = await p.evaluate(async (url) => {
      const res = await fetch(url)
      const buf = new Uint8Array(await res.arrayBuffer())
      let bin = ''
      for (const b of buf) bin += String.fromCharCode(b)
      return { status: res.status, body: btoa(bin) }
    }, link)
    assert.equal(got.status, 200, `public link ${link}`)
    return Buffer.from(got.body, 'base64')
  }

  step('the administrator signs in and finds image hosting in the menu', async () => {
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
    assert.equal((await api('/api/file/create', { type: 'folder', name: 'pics', driveid: '1', p_file_id: 'root' })).status, 1)
    await page.locator('.frame-menu').getByText('图床', { exact: true }).click()
    await page.waitForURL(/\/hosting$/)
    await page.locator('[data-test=hosting-current]', { hasText: '还没有默认图床' }).waitFor()
  })

  step('configurations on a local and an S3 drive; the default is switched', async () => {
    const cors = '<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>PUT</AllowedMethod><AllowedMethod>GET</AllowedMethod><AllowedHeader>*</AllowedHeader><ExposeHeader>ETag</ExposeHeader></CORSRule></CORSConfiguration>'
    assert.equal((await fetch(`${moto.url}/hosting-bucket`, { method: 'PUT' })).status, 200)
    assert.equal((await fetch(`${moto.url}/hosting-bucket?cors`, { method: 'PUT', body: cors })).status, 200)
    sql(`insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,forcepathstyle,disablessl) values (2,'s3','s3',1,'e2e','us-east-1','${moto.endpoint}','testing','testing','hosting-bucket',1,1)`)
    sql("insert into dravo_drive (id,uid,ployid,name,type,capacity,addtime,def) values (2,1,2,'对象存储','s3',1073741824,0,0)")
    await tabTo('图床设置')
    await addConfig('本地图床', '本地磁盘', 'pics', true)
    await addConfig('对象图床', '对象存储', '', false)
    const list = async () => Object.fromEntries((await api('/api/tuchuang/gettuchuanglist')).data.map((c) => [c.title, c]))
    let configs = await list()
    assert.equal(configs['本地图床'].def, 1)
    assert.equal(configs['本地图床'].folderpath, '/pics')
    assert.equal(configs['对象图床'].def, 0)
    assert.equal(configs['对象图床'].drivename, '对象存储')
    await configRow('本地图床').locator('[data-test=config-default]').waitFor()

    await configRow('对象图床').locator('[data-test=config-make-default]').click()
    await configRow('对象图床').locator('[data-test=config-default]').waitFor()
    await configRow('本地图床').locator('[data-test=config-make-default]').waitFor()
    configs = await list()
    assert.deepEqual([configs['本地图床'].def, configs['对象图床'].def], [0, 1])
    // Back to the local one for the first pictures.
    await configRow('本地图床').locator('[data-test=config-make-default]').click()
    await configRow('本地图床').locator('[data-test=config-default]').waitFor()
    // A later visit reads the configurations again and sends to the default one.
    await page.reload()
    await page.locator('[data-test=hosting-current]', { hasText: '本地图床' }).waitFor()
    await page.locator('[data-test=hosting-current]', { hasText: '/pics' }).waitFor()
  }, { needs: needMoto, part: ['links', 'manage'] })

  step('pictures go through the upload list into the default configuration, each with its link', async () => {
    await upload('sky.png')
    await upload(TRICKY)
    await tabTo('图床设置')
    await configRow('对象图床').locator('[data-test=config-make-default]').click()
    await configRow('对象图床').locator('[data-test=config-default]').waitFor()
    const parts = []
    const onReq = (req) => {
      const u = new URL(req.url())
      if (`${u.hostname}:${u.port}` === moto.endpoint && req.method() === 'PUT') parts.push(u.searchParams.get('partNumber'))
    }
    page.on('request', onReq)
    await upload('sea.png')
    page.off('request', onReq)
    assert.deepEqual(parts, ['1'])
    await page.locator('[data-test=hosting-current]', { hasText: '对象图床' }).waitFor()

    const configs = Object.fromEntries((await api('/api/tuchuang/gettuchuanglist')).data.map((c) => [c.title, c.id]))
    const rows = await hosted()
    assert.equal(rows.length, 3)
    for (const [name, tc] of [['sky.png', '本地图床'], [TRICKY, '本地图床'], ['sea.png', '对象图床']]) {
      const row = rows.find((r) => r.name.endsWith('_' + name))
      assert.ok(row, name)
      assert.match(row.name.slice(0, -name.length), /^\d{8}_[0-9A-Za-z]{10}_$/)
      assert.equal(row.tcid, configs[tc], `${name} hosted through ${tc}`)
      assert.equal(await doneItem(name).getAttribute('data-sn'), row.sn)
    }
    // Local pictures land in the month folder of the configuration's folder.
    const sky = await hostedNamed('sky.png')
    assert.match(sql(`select path from dravo_files where file_id='${sky.file_id}'`), new RegExp(`^/pics/\\d{4}-\\d{1,2}/${sky.name}$`))
    // The S3 picture is in the bucket with the bytes sent.
    const sea = await hostedNamed('sea.png')
    const key = sql(`select object from dravo_files where file_id='${sea.file_id}'`)
    const stored = await fetch(`${moto.url}/hosting-bucket/${key.split('/').map(encodeURIComponent).join('/')}`)
    assert.equal(sha1(Buffer.from(await stored.arrayBuffer())), sha1(bytes['sea.png']))
  }, { needs: needMoto, part: ['links', 'manage'] })

  step('each format is copied with the name escaped, and opens in a fresh browser under the referer rule', async () => {
    assert.equal((await api('/api/zarn/savereferer', { open: true, referers: [`127.0.0.1:${server.port}`], canempty: false })).status, 1)
    const tricky = await hostedNamed(TRICKY)
    const sea = await hostedNamed('sea.png')
    const prefix = tricky.name.slice(0, -TRICKY.length)
    const link = `${server.base}/tc/${tricky.sn}/${prefix}${TRICKY_ENCODED}`
    const expected = {
      Markdown: `![${prefix}it's "q" <b>\\[x\\]\\(y\\) #1%.png](${link})`,
      HTML: `<img src='${link}' alt='${prefix}it&#39;s &quot;q&quot; &lt;b&gt;[x](y) #1%.png' />`,
      URL: link,
      UBB: `[img]${link}[/img]`,
    }
    const linkOf = (fmt, text) => (fmt === 'URL' ? text : fmt === 'UBB' ? text.slice(5, -6) : fmt === 'HTML' ? /src='([^']*)'/.exec(text)[1] : /\]\(([^)]*)\)$/.exec(text)[1])
    const outside = await freshPage()
    for (const fmt of ['HTML', 'URL', 'UBB', 'Markdown']) {
      await tabTo('图床设置')
      await choose(page.locator('[data-test=config-format]'), fmt)
      await toast('设置成功').waitFor()
      await page.locator('[data-test=config-format]', { hasText: fmt }).waitFor()
      await tabTo('上传图片')
      const text = await copiedBy(doneItem(TRICKY).locator('[data-test=hosting-done-copy]'))
      assert.equal(text, expected[fmt], `${fmt} text`)
      assert.equal(await doneItem(TRICKY).locator('[data-test=hosting-done-text]').inputValue(), expected[fmt])
      assert.deepEqual(await fetchedIn(outside, linkOf(fmt, text)), bytes[TRICKY], `${fmt} link bytes`)
      if (fmt === 'HTML') {
        // Pasted into a page, the text is one picture whose alt is the whole name.
        const pasted = await outside.evaluate(async (html) => {
          const box = document.createElement('div')
          box.innerHTML = html
          document.body.append(box)
          const img = box.querySelector('img')
          if (img && !img.complete) await new Promise((r) => (img.onload = img.onerror = r))
          return { elements: box.querySelectorAll('*').length, alt: img && img.alt, width: img && img.naturalWidth }
        }, text)
        assert.deepEqual(pasted, { elements: 1, alt: tricky.name, width: 50 })
      }
    }
    assert.equal((await api('/api/tuchuang/gettuchuanglist')).outputfmt, 'Markdown')
    // The S3 picture's link leads to the store's bytes.
    const seaText = await copiedBy(doneItem('sea.png').locator('[data-test=hosting-done-copy]'))
    assert.deepEqual(await fetchedIn(outside, linkOf('Markdown', seaText)), bytes['sea.png'])
    // The rule is on: no Referer, or another site's, is refused.
    const bare = await outside.context().request.get(link)
    assert.equal(bare.status(), 403)
    const foreign = await outside.context().request.get(link, { headers: { Referer: 'http://elsewhere.test/page' } })
    assert.equal(foreign.status(), 403)
    await outside.context().close()
  }, { needs: needMoto, part: 'links' })

  // The manage part starts with the pictures opened as the links part opens them: the tricky one
  // in every format, the S3 one once, the first never.
  if (currentPart === 'manage') {
    step('the pictures are opened through their public links', async () => {
      const open = async (r, times) => {
        for (let i = 0; i < times; i++) {
          const res = await page.request.get(`${server.base}/tc/${r.sn}/${encodeURIComponent(r.name)}`, { headers: { Referer: server.base + '/' } })
          assert.equal(res.status(), 200, r.name)
        }
      }
      await open(await hostedNamed(TRICKY), 4)
      await open(await hostedNamed('sea.png'), 1)
    }, needMoto, 'manage')
  }

  step('the hosted list: search, order by time and views, pages', async () => {
    await tabTo('图片管理')
    const names = async () => page.locator('[data-test=hosted-row] .hosted-name').allTextContents()
    await page.locator('[data-test=hosted-row]').nth(2).waitFor()
    const rows = await hosted()
    const byTime = [...rows].sort((a, b) => b.addtime - a.addtime || 0)
    assert.deepEqual((await names()).map((n) => rows.find((r) => r.name === n).addtime), byTime.map((r) => r.addtime))
    await choose(page.locator('[data-test=hosted-sort]'), '按浏览量')
    // The tricky picture was opened in every format, the S3 one once, the first never.
    await page.locator('[data-test=hosted-row]').first().filter({ hasText: '[x](y)' }).waitFor()
    const views = await names()
    assert.ok(views[1].endsWith('_sea.png') && views[2].endsWith('_sky.png'), views.join(' | '))
    await page.locator('[data-test=hosted-search]').fill('[x](y)')
    await page.locator('[data-test=hosted-search]').press('Enter')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 1)
    assert.ok((await names())[0].endsWith(TRICKY))
    await page.locator('[data-test=hosted-search]').fill('')
    await page.locator('[data-test=hosted-search]').press('Enter')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 3)

    // Thirty more rows of the first picture's entry make a second page.
    const sky = await hostedNamed('sky.png')
    const values = Array.from({ length: 30 }, (_, i) => `(1,${sky.tcid},'pg${String(i).padStart(8, '0')}','${sky.file_id}','page-${i}.png',${sky.addtime - 100 - i})`)
    sql(`insert into dravo_tuchuangfile (uid,tcid,sn,file_id,name,addtime) values ${values.join(',')}`)
    await choose(page.locator('[data-test=hosted-sort]'), '按时间')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 24)
    await page.locator('[data-test=hosted-next]').click()
    await page.locator('[data-test=hosted-page]', { hasText: '第 2 页' }).waitFor()
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 9)
    assert.equal(await page.locator('[data-test=hosted-next]').isDisabled(), true)
    assert.deepEqual((await names()).slice(-2), ['page-28.png', 'page-29.png'])
    sql("delete from dravo_tuchuangfile where sn like 'pg%'")
    await page.locator('[data-test=hosted-prev]').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 3)
  }, { needs: needMoto, part: 'manage' })

  step('links of a selection are copied one per line', async () => {
    const sky = await hostedNamed('sky.png')
    const sea = await hostedNamed('sea.png')
    await hostedCard('_sky.png').locator('[data-test=hosted-check]').locator(INPUT).check()
    await hostedCard('_sea.png').locator('[data-test=hosted-check]').locator(INPUT).check()
    const copied = await copiedBy(page.locator('[data-test=hosted-copy]'))
    const md = (r) => `![${r.name}](${server.base}/tc/${r.sn}/${r.name})`
    // One line per picture, in the order the list shows them (newest first; two uploads of the
    // same second may stand either way).
    const names = await page.locator('[data-test=hosted-row] .hosted-name').allTextContents()
    const at = (r) => names.findIndex((n) => n.includes(r.name))
    assert.ok(at(sky) >= 0 && at(sea) >= 0, names.join(', '))
    const shown = at(sea) < at(sky) ? [sea, sky] : [sky, sea]
    assert.equal(copied, shown.map(md).join('\n'))
    await page.locator('[data-test=hosted-all]').locator(INPUT).uncheck()
    await page.locator('[data-test=hosted-all]').locator(INPUT).check()
    await page.locator('[data-test=hosted-all]').locator(INPUT).uncheck()
  }, { needs: needMoto, part: 'manage' })

  step('a group is made, pictures added and removed, the group filter and its delete', async () => {
    await page.locator('[data-test=group-add]').click()
    const dialog = modal('新建分组')
    await dialog.locator('[data-test=group-title]').fill('封面')
    await okButton(dialog, '保存').click()
    await toast('保存成功').waitFor()
    // The new group is offered by the filter.
    await page.locator('[data-test=hosted-group]').click()
    await page.locator('.ant-select-dropdown:visible .ant-select-item-option', { hasText: '封面' }).waitFor()
    await page.keyboard.press('Escape')
    await page.locator('.ant-select-dropdown:visible').waitFor({ state: 'hidden' })
    await hostedCard('[x](y)').locator('[data-test=hosted-check]').locator(INPUT).check()
    await page.locator('[data-test=hosted-to-group]').click()
    const add = modal('加入分组')
    await add.locator('[data-test=hosted-group-target]', { hasText: '封面' }).waitFor()
    await okButton(add, '确定').click()
    await toast('添加成功').waitFor()
    const group = (await api('/api/tuchuang/getgrouplist')).data.find((g) => g.title === '封面')
    assert.equal((await api('/api/tuchuang/gettuchuangfile', { groupid: group.id })).data.length, 1)

    await choose(page.locator('[data-test=hosted-group]'), '封面')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 1)
    await hostedCard('[x](y)').waitFor()
    await hostedCard('[x](y)').locator('[data-test=hosted-check]').locator(INPUT).check()
    await page.locator('[data-test=hosted-out-group]').click()
    await toast('删除成功').waitFor()
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 0)

    await page.locator('[data-test=group-delete]').click()
    await okButton(modal('删除分组'), '删除').click()
    await toast('删除成功').waitFor()
    await page.waitForFunction(() => document.querySelectorAll('[data-test=hosted-row]').length === 3)
    assert.deepEqual((await api('/api/tuchuang/getgrouplist')).data, [])
  }, { needs: needMoto, part: 'manage' })

  step('delete without the trash keeps the file; with the trash moves it there', async () => {
    const sea = await hostedNamed('sea.png')
    const tricky = await hostedNamed(TRICKY)
    const remove = async (card, trash) => {
      await hostedCard(card).locator('[data-test=hosted-check]').locator(INPUT).check()
      await page.locator('[data-test=hosted-delete]').click()
      const dialog = modal('删除图片')
      if (trash) await dialog.locator('[data-test=hosted-delete-trash]').locator(INPUT).check()
      await okButton(dialog, '删除').click()
      await toast('删除成功').waitFor()
      await hostedCard(card).waitFor({ state: 'detached' })
    }
    const publicReply = async (r) => (await page.request.get(`${server.base}/tc/${r.sn}/x`, { headers: { Referer: server.base + '/' } })).json()

    await remove('_sea.png', false)
    assert.deepEqual(await publicReply(sea), { status: -1, msg: '不存在' })
    assert.equal(sql(`select status from dravo_files where file_id='${sea.file_id}'`), '1')

    await remove('[x](y)', true)
    assert.deepEqual(await publicReply(tricky), { status: -1, msg: '不存在' })
    assert.equal(sql(`select status||' '||p_file_id from dravo_files where file_id='${tricky.file_id}'`), '0 trash')
    assert.deepEqual((await hosted()).map((r) => r.name), [(await hostedNamed('sky.png')).name])
  }, { needs: needMoto, part: 'manage' })

  step('a configuration is deleted', async () => {
    await tabTo('图床设置')
    await configRow('对象图床').locator('[data-test=config-delete]').click()
    await okButton(page.locator('.ant-modal-confirm:visible'), '删除').click()
    await toast('删除成功').waitFor()
    await configRow('对象图床').waitFor({ state: 'detached' })
    assert.deepEqual((await api('/api/tuchuang/gettuchuanglist')).data.map((c) => c.title), ['本地图床'])
  }, { needs: needMoto, part: 'manage' })

  step('the screen fits a phone', async () => {
    await page.setViewportSize({ width: 390, height: 844 })
    try {
      for (const [tab, label] of [['upload', '上传图片'], ['list', '图片管理'], ['config', '图床设置']]) {
        await tabTo(label)
        const width = await page.evaluate(() => document.documentElement.scrollWidth)
        assert.ok(width <= 390, `${label}: page ${width}px wide`)
        await shot('phone-' + tab)
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 860 })
    }
    assert.deepEqual(pageErrors, [])
  }, { needs: needMoto, part: 'manage' })

  it('the pages raised no errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
