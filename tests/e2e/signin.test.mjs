// The login page's QR road against the real server: the page shows the code, a signed-in phone
// confirms it, and the page's next poll signs the browser in.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import { startServer, startBrowser, useMock } from './harness.mjs'
import { decodeQrDataUrl } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const md5 = (s) => crypto.createHash('md5').update(s).digest('hex')

describe('QR sign-in (dravo binary)', { concurrency: false, skip: useMock && 'the stand-in server has no QR routes' }, () => {
  let server
  let browser
  let page

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
  })

  after(async () => {
    if (browser) await browser.stop()
    if (server) await server.stop()
  })

  const reply = (route, test = () => true) =>
    page.waitForResponse(async (r) => new URL(r.url()).pathname === route && test(JSON.parse(await r.text())))

  it('a phone confirms the shown code and the browser is signed in', { timeout: 180000 }, async () => {
    const install = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    await page.goto(server.base + '/login')
    const shown = reply('/api/getloginqrcode')
    await page.getByRole('tab', { name: '扫码登录' }).click()
    const qr = JSON.parse(await (await shown).text())
    assert.equal(qr.status, 1)
    await page.locator('[data-test=qr-image]').waitFor()
    // The page keeps polling while nobody has confirmed.
    const waiting = JSON.parse(await (await reply('/api/checkloginqrcode')).text())
    assert.deepEqual(waiting, { status: 1, data: '1' })

    const text = decodeQrDataUrl(qr.data)
    assert.match(text, /^qrlogin_[A-Za-z2-9]{16}$/)
    const phone = await page.request.post(server.base + '/api/checklogin', {
      data: { username: ADMIN.name, password: md5(ADMIN.password), deviceid: 'phone-1', devicearch: 'android', devicename: 'Phone' },
    })
    const token = (await phone.json()).token
    assert.ok(token)
    const signedIn = reply('/api/checkloginqrcode', (j) => j.status === 1 && j.data !== '1')
    const confirm = await page.request.post(server.base + '/api/appqrlogin', {
      headers: { Authorization: 'Bearer ' + token },
      data: { code: text.slice('qrlogin_'.length) },
    })
    assert.equal((await confirm.json()).msg, '成功')
    await signedIn
    await page.waitForURL(server.base + '/')
    const own = await page.evaluate(() => localStorage.getItem('token'))
    assert.ok(own && own !== token)
  })
})
