// The album timeline against the real server: two phones back up 30 items through the backup
// routes, then the screen shows them by capture day with the covers the phones sent, filters by
// kind, device and group, keeps groups, trashes, restores and deletes with the used capacity
// following, opens the viewer and the original, and fits a phone. Pictures load on the sign-in
// cookie alone. Last, an album of 10,000 rows written straight into the database file: the time
// until its first thumbnails show is printed, and scrolling reads the next page.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, stepsInOrder } from './harness.mjs'
import { toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const PHONES = [
  { deviceid: 'phone-a-0001', devicename: '安卓手机', devicearch: 'android' },
  { deviceid: 'phone-b-0002', devicename: '苹果手机', devicearch: 'ios' },
]
const COUNT = 30
const md5 = (s) => crypto.createHash('md5').update(s).digest('hex')
const pad = (n) => String(n).padStart(2, '0')
const localText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
const dayText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`

describe('album timeline (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  const pageErrors = []
  const replies = []
  const pictureRequests = []
  // What the phones sent, newest capture first once sorted.
  const items = []

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
    page.on('request', (req) => {
      if (new URL(req.url()).pathname.startsWith('/d/album')) pictureRequests.push({ url: req.url(), headers: req.headers() })
    })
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
  })

  const { step, failed } = stepsInOrder(it, { shot, page: () => page, replies })
  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'albums-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file }).catch(() => {})
    return file
  }
  const toast = (text) => toastOf(page, text)
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  const scroller = () => page.locator('[data-test=album-scroller]')
  const tileOf = (item) => page.locator(`[data-test=album-tile][data-file-id="${item.fileid}"]`)
  const byCapture = (list) => [...list].sort((a, b) => b.when - a.when)

  async function phoneCall(token, route, init) {
    const res = await fetch(server.base + route, { ...init, headers: { Authorization: 'Bearer ' + token, ...(init.headers || {}) } })
    const body = await res.json()
    if (body.status !== 1 && body.status !== 2) throw new Error(`${route}: ${JSON.stringify(body)}`)
    return body
  }
  // The phone's backup: start, one raw chunk, completion with the cover.
  async function backUp(token, phone, item) {
    const hash = md5(item.original)
    const size = String(item.original.length)
    const start = await phoneCall(token, '/api/album/create', {
      method: 'POST',
      body: JSON.stringify({ name: item.name, driveid: '1', filehash: hash, filesize: size, localIdentifier: item.localid, deviceid: phone.deviceid }),
    })
    assert.deepEqual(start.chunkList, [])
    const q = new URLSearchParams({ hash, filename: item.name, localidentifier: item.localid, chunksize: size, savename: '0', driveid: '1' })
    await phoneCall(token, '/api/album/putchunk?' + q, { method: 'PUT', body: item.original })
    const done = await phoneCall(token, '/api/album/complateupload', {
      method: 'POST',
      body: JSON.stringify({
        hash, filename: item.name, filesize: size, localIdentifier: item.localid, driveid: '1', deviceid: phone.deviceid,
        createDate: localText(new Date(item.when * 1000)), thumbcover: item.cover.toString('base64'),
      }),
    })
    item.fileid = done.fileid
  }

  // Every tile of the loaded list in timeline order, read by scrolling the list through (only the
  // rows near the view are in the page). With `bytes`, each thumbnail's bytes as the page reads
  // them, and whether it was drawn.
  async function timeline({ bytes = false } = {}) {
    await page.locator('[data-test=album-scroller][data-done="1"]').waitFor()
    await page.waitForFunction(() => !document.querySelector('.album-loading'))
    const seen = new Map()
    const el = await scroller().elementHandle()
    await el.evaluate((s) => (s.scrollTop = 0))
    for (;;) {
      // The thumbnails in view are drawn before the list moves on.
      if (bytes) {
        await page.waitForFunction(() => {
          const s = document.querySelector('[data-test=album-scroller]').getBoundingClientRect()
          return [...document.querySelectorAll('[data-test=album-thumb]')]
            .filter((img) => {
              const r = img.getBoundingClientRect()
              return r.bottom > s.top && r.top < s.bottom
            })
            .every((img) => img.complete && img.naturalWidth > 0)
        })
      }
      const part = await page.$$eval('[data-test=album-tile]', (tiles) =>
        tiles.map((t) => {
          const img = t.querySelector('img')
          return { index: Number(t.dataset.index), fileid: t.dataset.fileId, kind: t.dataset.kind, src: img.getAttribute('src'), drawn: img.complete && img.naturalWidth > 0 }
        }),
      )
      for (const p of part) if (!seen.has(p.index) || p.drawn) seen.set(p.index, p)
      const atEnd = await el.evaluate((s) => {
        if (s.scrollTop + s.clientHeight >= s.scrollHeight - 1) return true
        s.scrollTop += s.clientHeight
        return false
      })
      if (atEnd) break
      await page.waitForTimeout(50)
    }
    const list = [...seen.entries()].sort((a, b) => a[0] - b[0]).map(([, v]) => v)
    assert.deepEqual(list.map((_, i) => i), [...seen.keys()].sort((a, b) => a - b), 'no gap in the timeline')
    assert.equal(list.length, Number(await scroller().getAttribute('data-count')), 'every loaded item seen')
    if (bytes) {
      const read = await page.evaluate(async (srcs) => {
        const out = []
        for (const src of srcs) {
          const res = await fetch(src)
          const buf = new Uint8Array(await res.arrayBuffer())
          let bin = ''
          for (const b of buf) bin += String.fromCharCode(b)
          out.push({ status: res.status, type: res.headers.get('content-type'), b64: btoa(bin) })
        }
        return out
      }, list.map((l) => l.src))
      list.forEach((l, i) => Object.assign(l, read[i]))
    }
    await el.evaluate((s) => (s.scrollTop = 0))
    return list
  }
  const fileids = (list) => list.map((l) => l.fileid)
  async function usedShown() {
    await page.locator('[data-test=album-used]').waitFor()
    return Number(await page.locator('[data-test=album-used]').getAttribute('data-used'))
  }
  // The used capacity the screen shows once it has read it again after an action.
  async function expectUsed(bytes) {
    await page.waitForFunction((b) => Number(document.querySelector('[data-test=album-used]')?.dataset.used) === b, bytes)
    assert.equal(Number(sql('select coalesce(sum(resourceSize),0) from dravo_album where uid=1')), bytes)
  }
  const present = () => items.filter((i) => !i.gone)
  const sizeOf = (list) => list.reduce((n, i) => n + i.original.length, 0)
  async function choose(mode) {
    await page.locator('[data-test=album-mode]').getByText(mode, { exact: true }).click()
  }
  async function select(list) {
    for (const item of list) await tileOf(item).locator('[data-test=album-check]').click()
    await page.locator('[data-test=album-selected]', { hasText: `已选 ${list.length} 项` }).waitFor()
  }
  async function pick(testid, label) {
    await page.locator(`[data-test=${testid}]`).click()
    await page.locator('.ant-select-dropdown:visible .ant-select-item-option', { hasText: label }).first().click()
  }
  async function clearPick(testid) {
    const sel = page.locator(`[data-test=${testid}]`)
    await sel.hover()
    await sel.locator('.ant-select-clear').click()
  }
  // The number boxes carry their test name on the input or around it.
  const numberInput = (scope, id) => scope.locator(`input[data-test=${id}], [data-test=${id}] input`).first()
  const confirmButton = (name) => page.locator('.ant-modal-confirm').getByRole('button', { name })

  step('the administrator signs in and two phones back up 30 items', async () => {
    const res = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '相册测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await res.json()).status, 1)
    // Covers and originals are real JPEGs, each its own colour and number, drawn by the browser.
    await page.goto(server.base + '/login')
    const pictures = await page.evaluate((count) => {
      const draw = (w, h, i) => {
        const c = document.createElement('canvas')
        c.width = w
        c.height = h
        const g = c.getContext('2d')
        g.fillStyle = `hsl(${(i * 37) % 360}, 70%, 50%)`
        g.fillRect(0, 0, w, h)
        g.fillStyle = '#fff'
        g.font = `${Math.floor(h / 2)}px sans-serif`
        g.fillText(String(i), w / 10, (h * 2) / 3)
        return c.toDataURL('image/jpeg', 0.9).split(',')[1]
      }
      return Array.from({ length: count }, (_, i) => ({ cover: draw(96, 96, i), original: draw(640, 480, i) }))
    }, COUNT)
    const start = new Date(2024, 4, 1, 8, 0, 0).getTime() / 1000
    for (let i = 0; i < COUNT; i++) {
      const video = i % 5 === 4
      items.push({
        i,
        phone: PHONES[i % 2],
        name: video ? `clip_${i}.mp4` : `photo_${i}.jpg`,
        kind: video ? 'video' : 'image',
        localid: `asset-${i}`,
        when: start + i * 5 * 3600,
        cover: Buffer.from(pictures[i].cover, 'base64'),
        original: video ? crypto.randomBytes(20000 + i) : Buffer.from(pictures[i].original, 'base64'),
      })
    }
    for (const phone of PHONES) {
      const login = await (await fetch(server.base + '/api/checklogin', {
        method: 'POST',
        body: JSON.stringify({ username: ADMIN.name, password: md5(ADMIN.password), ...phone }),
      })).json()
      assert.equal(login.status, 1, JSON.stringify(login))
      phone.token = login.token
    }
    for (const item of items) await backUp(item.phone.token, item.phone, item)
    assert.equal(sql('select count(*) from dravo_album where status=1'), String(COUNT))

    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
    await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
  })

  step('the timeline shows the 30 items in capture order by day with the covers the phones sent', async () => {
    await page.locator('.frame-menu').getByText('我的相册', { exact: true }).click()
    await page.waitForURL('**/album')
    const list = await timeline({ bytes: true })
    const want = byCapture(items)
    assert.deepEqual(fileids(list), fileids(want))
    list.forEach((l, k) => {
      assert.ok(l.drawn, `thumbnail ${k} drawn`)
      assert.equal(l.status, 200)
      assert.equal(l.type, 'image/jpeg')
      assert.ok(Buffer.from(l.b64, 'base64').equals(want[k].cover), `thumbnail ${k} is the cover sent for ${want[k].name}`)
    })
    // One heading per capture day, in order.
    const days = [...new Set(want.map((i) => dayText(new Date(i.when * 1000))))]
    const headings = []
    const el = await scroller().elementHandle()
    for (;;) {
      for (const h of await page.locator('[data-test=album-day]').allInnerTexts()) if (!headings.includes(h.trim())) headings.push(h.trim())
      if (await el.evaluate((s) => (s.scrollTop + s.clientHeight >= s.scrollHeight - 1 ? true : ((s.scrollTop += s.clientHeight), false)))) break
      await page.waitForTimeout(50)
    }
    await el.evaluate((s) => (s.scrollTop = 0))
    assert.deepEqual(headings, days)
    await shot('timeline')
    assert.equal(await usedShown(), sizeOf(items))
  }, { part: 'screens' })

  step('pictures load on the sign-in cookie, never with a token in the address', async () => {
    assert.ok(pictureRequests.length >= COUNT)
    for (const r of pictureRequests) {
      assert.ok(!/token=/i.test(r.url), r.url)
      assert.equal(r.headers.authorization, undefined, r.url)
    }
    // The same address without the cookie is refused.
    const anonymous = await fetch(server.base + `/d/albumthumb/${items[0].fileid}`)
    assert.equal(anonymous.status, 401)
  }, { part: 'screens' })

  step('the kind and device filters narrow the timeline', async () => {
    const cases = [
      { kind: '视频', want: items.filter((i) => i.kind === 'video') },
      { kind: '图片', want: items.filter((i) => i.kind === 'image') },
      { kind: '全部', want: items },
    ]
    for (const c of cases) {
      await page.locator('[data-test=album-kind]').getByText(c.kind, { exact: true }).click()
      await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), c.want.length)
      const list = await timeline()
      assert.deepEqual(fileids(list), fileids(byCapture(c.want)), c.kind)
    }
    for (const phone of PHONES) {
      await pick('album-device', phone.devicename)
      const want = byCapture(items.filter((i) => i.phone === phone))
      await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), want.length)
      assert.deepEqual(fileids(await timeline()), fileids(want), phone.devicename)
    }
    await shot('device-filter')
    await clearPick('album-device')
    await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), COUNT)
  }, { part: 'screens' })

  step('groups are made, renamed, sorted and deleted', async () => {
    await page.locator('[data-test=album-groups]').click()
    const manager = page.locator('.ant-modal-content:visible', { hasText: '分组管理' })
    for (const [title, sort] of [['旅行', 1], ['家人', 5]]) {
      await manager.locator('[data-test=group-new-title]').fill(title)
      await numberInput(manager, 'group-new-sort').fill(String(sort))
      await manager.locator('[data-test=group-create]').click()
      await toast('保存成功').waitFor()
      await manager.locator('[data-test=group-row]').nth(title === '旅行' ? 0 : 1).waitFor()
    }
    const titles = async () => manager.locator('[data-test=group-title]').evaluateAll((els) => els.map((e) => e.value))
    // Higher weight first.
    assert.deepEqual(await titles(), ['家人', '旅行'])
    const travel = manager.locator('[data-test=group-row]').nth(1)
    await travel.locator('[data-test=group-title]').fill('旅行 2024')
    await numberInput(travel, 'group-sort').fill('9')
    await travel.locator('[data-test=group-save]').click()
    await page.waitForFunction(() => [...document.querySelectorAll('[data-test=group-title]')].map((e) => e.value).join('|') === '旅行 2024|家人')
    // A title already taken is refused with the server's words.
    await manager.locator('[data-test=group-new-title]').fill('家人')
    await manager.locator('[data-test=group-create]').click()
    await toast('分组名称已经存在').waitFor()
    await manager.locator('[data-test=group-new-title]').fill('')
    await manager.locator('[data-test=group-row]').nth(1).locator('[data-test=group-delete]').click()
    await confirmButton(/^删\s*除$/).click()
    await toast('删除成功').waitFor()
    await page.waitForFunction(() => [...document.querySelectorAll('[data-test=group-title]')].map((e) => e.value).join('|') === '旅行 2024')
    assert.equal(sql("select title || ':' || sort from dravo_album_group order by id"), '旅行 2024:9')
    await shot('groups')
    await manager.locator('.ant-modal-close').click()
    // The new group is empty: its filter says that nothing matches, not that the album is empty.
    await pick('album-group', '旅行 2024')
    await page.locator('[data-test=album-empty-state]', { hasText: '没有符合筛选条件的内容' }).waitFor()
    await page.locator('[data-test=album-kind]').getByText('视频', { exact: true }).click()
    await page.locator('[data-test=album-empty-state]', { hasText: '没有符合筛选条件的视频' }).waitFor()
    await page.locator('[data-test=album-kind]').getByText('全部', { exact: true }).click()
    await clearPick('album-group')
    await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), COUNT)
    assert.equal(await page.locator('[data-test=album-empty-state]').count(), 0)
  }, { part: 'screens' })

  step('items are added to a group, shown by its filter, and removed from it', async () => {
    const ordered = byCapture(items)
    const chosen = [ordered[0], ordered[3], ordered[7]]
    await select(chosen)
    await page.locator('[data-test=sel-addgroup]').click()
    await page.locator('.ant-dropdown:visible .ant-dropdown-menu-item', { hasText: '旅行 2024' }).click()
    await toast('添加成功').waitFor()
    await page.locator('[data-test=album-selection]').waitFor({ state: 'detached' })
    await pick('album-group', '旅行 2024')
    await page.waitForFunction(() => document.querySelector('[data-test=album-scroller]').dataset.count === '3')
    assert.deepEqual(fileids(await timeline()), fileids(chosen))
    await select([chosen[1]])
    await page.locator('[data-test=sel-removegroup]').click()
    await toast('删除成功').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-test=album-scroller]').dataset.count === '2')
    assert.deepEqual(fileids(await timeline()), fileids([chosen[0], chosen[2]]))
    assert.equal(sql('select count(*) from dravo_album_group_file'), '2')
    await shot('group-filter')
    await clearPick('album-group')
    await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), COUNT)
  }, { part: 'screens' })

  step('trash, restore, permanent delete and empty trash, with the used capacity after each', async () => {
    const ordered = byCapture(items)
    const [a, b, c, d] = [ordered[1], ordered[2], ordered[10], ordered[20]]
    const diskPath = (item) => sql(`select path from dravo_album where file_id='${item.fileid}'`)
    await select([a, b])
    await page.locator('[data-test=sel-trash]').click()
    await toast('删除成功').waitFor()
    await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), COUNT - 2)
    assert.deepEqual(fileids(await timeline()), fileids(ordered.filter((i) => i !== a && i !== b)))
    // Trashed items still count.
    await expectUsed(sizeOf(items))

    await choose('回收站')
    await page.waitForFunction(() => document.querySelector('[data-test=album-scroller]').dataset.count === '2')
    assert.deepEqual(fileids(await timeline()), fileids([a, b]))
    await shot('trash')
    await select([a])
    await page.locator('[data-test=sel-restore]').click()
    await toast('还原成功').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-test=album-scroller]').dataset.count === '1')
    assert.deepEqual(fileids(await timeline()), fileids([b]))
    await expectUsed(sizeOf(items))

    const bFile = diskPath(b)
    assert.ok(fs.existsSync(bFile))
    await select([b])
    await page.locator('[data-test=sel-delete]').click()
    // Cancelled first: nothing happens.
    await confirmButton(/^取\s*消$/).click()
    await page.locator('.ant-modal-confirm').waitFor({ state: 'detached' })
    assert.ok(fs.existsSync(bFile))
    await page.locator('[data-test=sel-delete]').click()
    await confirmButton('彻底删除').click()
    await toast('删除成功').waitFor()
    b.gone = true
    await page.locator('[data-test=album-empty-state]').waitFor()
    assert.ok(!fs.existsSync(bFile), 'the original is removed')
    await expectUsed(sizeOf(present()))

    await choose('相册')
    await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), COUNT - 1)
    await select([c, d])
    await page.locator('[data-test=sel-trash]').click()
    await toast('删除成功').waitFor()
    await choose('回收站')
    await page.waitForFunction(() => document.querySelector('[data-test=album-scroller]').dataset.count === '2')
    const files = [diskPath(c), diskPath(d)]
    await page.locator('[data-test=album-empty]').click()
    await confirmButton(/^清\s*空$/).click()
    await toast('清空回收站成功').waitFor()
    c.gone = true
    d.gone = true
    await page.locator('[data-test=album-empty-state]').waitFor()
    for (const f of files) assert.ok(!fs.existsSync(f), f)
    await expectUsed(sizeOf(present()))
    assert.equal(sql('select count(*) from dravo_album where status=0'), '0')

    await choose('相册')
    await page.waitForFunction((n) => document.querySelector('[data-test=album-scroller]').dataset.count === String(n), present().length)
    assert.deepEqual(fileids(await timeline()), fileids(byCapture(present())))
  }, { part: 'screens' })

  step('the viewer shows the larger picture, steps next and previous, and hands out the original', async () => {
    const ordered = byCapture(present())
    await tileOf(ordered[0]).click()
    const viewer = page.locator('.ant-modal-content:visible', { has: page.locator('[data-test=viewer-name]') })
    const shows = async (item) => {
      await viewer.locator('[data-test=viewer-name]', { hasText: item.name }).waitFor()
      if (item.kind === 'image') {
        const img = viewer.locator(`[data-test=viewer-image][data-file-id="${item.fileid}"]`)
        await img.waitFor()
        await page.waitForFunction((el) => el.complete && el.naturalWidth === 640, await img.elementHandle())
      } else {
        await viewer.locator('[data-test=viewer-video]').waitFor()
      }
    }
    await shows(ordered[0])
    await viewer.locator('[data-test=viewer-next]').click()
    await shows(ordered[1])
    await viewer.locator('[data-test=viewer-next]').click()
    await shows(ordered[2])
    await viewer.locator('[data-test=viewer-prev]').click()
    await shows(ordered[1])
    await shot('viewer')
    const href = await viewer.locator('[data-test=viewer-original]').getAttribute('href')
    assert.ok(!/token/i.test(href), href)
    const original = await page.evaluate(async (src) => {
      const res = await fetch(src)
      const buf = new Uint8Array(await res.arrayBuffer())
      let bin = ''
      for (const b of buf) bin += String.fromCharCode(b)
      return { status: res.status, disposition: res.headers.get('content-disposition'), b64: btoa(bin) }
    }, href)
    assert.equal(original.status, 200)
    assert.match(original.disposition, /attachment/)
    assert.ok(Buffer.from(original.b64, 'base64').equals(ordered[1].original), 'the original bytes')
    // The arrow keys step too.
    await page.keyboard.press('ArrowRight')
    await shows(ordered[2])
    await viewer.locator('.ant-modal-close').click()
    await viewer.waitFor({ state: 'detached' })
  }, { part: 'screens' })

  step('the album fits a phone screen', async () => {
    await page.setViewportSize({ width: 390, height: 800 })
    try {
      await page.reload()
      await page.locator('[data-test=album-tile]').first().waitFor()
      const list = await timeline()
      assert.deepEqual(fileids(list), fileids(byCapture(present())))
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`)
      for (const box of await page.locator('[data-test=album-tile]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON())))
        assert.ok(box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box))
      await select([byCapture(present())[0]])
      const bar = await page.locator('[data-test=sel-trash]').boundingBox()
      assert.ok(bar && bar.x + bar.width <= 390, JSON.stringify(bar))
      await shot('phone')
      await page.locator('[data-test=sel-none]').click()
      await tileOf(byCapture(present()).find((i) => i.kind === 'image')).click()
      // Measured once the dialog has stopped zooming in and its picture is drawn.
      await page.waitForFunction(() => {
        const img = document.querySelector('[data-test=viewer-image]')
        const modal = img && img.closest('.ant-modal')
        return img && img.complete && img.naturalWidth > 0 && modal.getAnimations({ subtree: true }).length === 0
      })
      const stage = await page.locator('[data-test=viewer-image]').boundingBox()
      assert.ok(stage && stage.x >= 0 && stage.x + stage.width <= 390, JSON.stringify(stage))
      await shot('phone-viewer')
      await page.locator('.ant-modal-content:visible .ant-modal-close').click()
    } finally {
      await page.setViewportSize({ width: 1280, height: 860 })
    }
  }, { part: 'screens' })

  step('an album of 10,000 items shows its first thumbnails, and scrolling reads further pages', async () => {
    // Written straight into the database file in one statement, sharing one cover file.
    const cover = sql(`select cover from dravo_album where file_id='${present()[0].fileid}'`)
    const base = Math.floor(new Date(2023, 0, 1).getTime() / 1000)
    sql(`with recursive n(k) as (select 1 union all select k+1 from n where k<10000)
      insert into dravo_album (uid,drive_id,deviceid,file_id,cover,path,name,extension,filehash,resourceSize,creationDate,resourceType,localIdentifier,status)
      select 1,1,'${PHONES[0].deviceid}',printf('bulk%036d',k),'${cover}','/nowhere/bulk'||k||'.jpg','bulk'||k||'.jpg','jpg',printf('%032d',k),1,${base}-k*600,'image','bulk-'||k,1 from n`)
    // And one newer item whose thumbnail the server cannot make (its file is gone): a placeholder.
    sql(`insert into dravo_album (uid,drive_id,deviceid,file_id,cover,path,name,extension,filehash,resourceSize,creationDate,resourceType,localIdentifier,status)
      values (1,1,'${PHONES[0].deviceid}','lostfile0000000000000000000000000000000','','/nowhere/lost.webp','lost.webp','webp','lost',1,${base + 3 * 366 * 86400},'image','lost',1)`)
    assert.equal(sql('select count(*) from dravo_album where status=1'), String(present().length + 10001))
    const started = Date.now()
    await page.goto(server.base + '/album')
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('[data-test=album-thumb]')].slice(0, 10)
      return imgs.length === 10 && imgs.every((img) => img.complete && img.naturalWidth > 0)
    }, null, { timeout: 60000 })
    const firstThumbs = Date.now() - started
    // Where the time went, from the page's own resource timings.
    const timing = await page.evaluate(() => {
      const list = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/album/getlist'))
      const thumbs = performance.getEntriesByType('resource').filter((e) => e.name.includes('/d/albumthumb/')).slice(0, 10)
      return {
        listStart: Math.round(list.startTime),
        listReply: Math.round(list.responseEnd - list.startTime),
        thumbsDone: Math.round(Math.max(...thumbs.map((e) => e.responseEnd)) - list.responseEnd),
      }
    })
    console.log(`album of ${present().length + 10001} items: first thumbnails shown ${firstThumbs} ms after navigation ` +
      `(application start ${timing.listStart} ms, first page of the list ${timing.listReply} ms, first 10 thumbnails ${timing.thumbsDone} ms after it)`)
    await page.locator('[data-test=album-tile][data-index="0"] [data-test=album-broken]').waitFor()
    await shot('large')
    // Only the rows near the view are in the page; scrolling down reads the next pages.
    const el = await scroller().elementHandle()
    for (let k = 0; k < 3; k++) {
      const count = Number(await scroller().getAttribute('data-count'))
      await el.evaluate((s) => (s.scrollTop = s.scrollHeight))
      await page.waitForFunction((n) => Number(document.querySelector('[data-test=album-scroller]').dataset.count) > n, count, { timeout: 30000 })
    }
    const loaded = Number(await scroller().getAttribute('data-count'))
    assert.ok(loaded >= 300, `loaded ${loaded}`)
    const inPage = await page.locator('[data-test=album-tile]').count()
    assert.ok(inPage > 0 && inPage < loaded / 2, `${inPage} tiles in the page for ${loaded} loaded`)
    // The last loaded item follows the bulk rows' capture order.
    const last = await page.locator('[data-test=album-tile]').last().getAttribute('data-index')
    assert.ok(Number(last) > 200)
  }, { part: 'bulk' })

  step('a member without the album right has no album entry and is refused by the server', async () => {
    const made = await page.evaluate(async () => {
      const res = await fetch('/api/set/adduser', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + localStorage.getItem('token') },
        body: JSON.stringify({ username: 'bob', email: 'bob@dravo.test', password: 'Bob#pass1', groupids: ['1'], status: 1, capacity: 1, unit: 'GB', ployid: 1 }),
      })
      return res.json()
    })
    assert.equal(made.msg, '添加用户成功')
    const other = await startBrowser()
    try {
      const bob = other.context.pages()[0] || (await other.context.newPage())
      bob.setDefaultTimeout(20000)
      bob.on('pageerror', (e) => pageErrors.push('bob: ' + e.message))
      await bob.goto(server.base + '/login')
      await bob.getByLabel('用户名 / 邮箱 / 手机号').fill('bob')
      await bob.getByLabel('密码', { exact: true }).fill('Bob#pass1')
      // The menu is complete once the rights are read (the chat and album entries come from them).
      const rightsRead = bob.waitForResponse((r) => r.url().endsWith('/api/file/getauth'))
      await bob.getByRole('button', { name: '登录' }).click()
      await bob.waitForURL(server.base + '/')
      assert.equal((await (await rightsRead).json()).data.canalbum, false)
      const menu = bob.locator('.frame-menu')
      await menu.getByText('我的文件', { exact: true }).waitFor()
      assert.equal(await menu.getByText('我的相册', { exact: true }).count(), 0)
      // The frame names the missing rule instead of opening the screen ...
      await bob.goto(server.base + '/album')
      await bob.locator('[data-test=no-right]', { hasText: '没有使用相册的权限' }).waitFor()
      assert.equal(await bob.locator('[data-test=album-tile]').count(), 0)
      // ... and the server refuses the reads themselves.
      const refused = await bob.evaluate(async () => {
        const res = await fetch('/api/album/getlist', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + localStorage.getItem('token') },
          body: JSON.stringify({ page: 1, limit: 10 }),
        })
        return res.json()
      })
      assert.equal(refused.msg, '您没有相册权限')
      assert.ok(!refused.data || refused.data.length === 0)
    } finally {
      await other.stop()
    }
  }, { part: 'bulk' })

  it('the pages raised no errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
