// The login page's sign-in roads against the real server: the QR road (the page shows the code,
// a signed-in phone confirms it, and the page's next poll signs the browser in), the directory
// switch against slapd, and the WeChat button against a stand-in of the WeChat open platform
// (an unknown identity binds on /binduser, then signs in at once).
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir } from './harness.mjs'
import { decodeQrDataUrl, freePort, waitForPort } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const INSTALL = {
  domaintitle: '测试网盘', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
  cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
}
async function shot(p, name) {
  fs.mkdirSync(shotsDir, { recursive: true })
  await p.screenshot({ path: path.join(shotsDir, name + '.png') }).catch(() => {})
}

describe('QR sign-in (dravo binary)', { concurrency: false }, () => {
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
    await shot(page, 'login-qr')
    // The phone: a second browser, signed in through the login page, confirms the scanned code
    // with its own session.
    const second = await startBrowser()
    let token
    try {
      const phone = second.context.pages()[0] || (await second.context.newPage())
      phone.setDefaultTimeout(20000)
      await phone.goto(server.base + '/login')
      await phone.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
      await phone.getByLabel('密码', { exact: true }).fill(ADMIN.password)
      await phone.getByRole('button', { name: '登录' }).click()
      await phone.waitForURL(server.base + '/')
      token = await phone.evaluate(() => localStorage.getItem('token'))
      assert.ok(token)
      const signedIn = reply('/api/checkloginqrcode', (j) => j.status === 1 && j.data !== '1')
      const confirmed = await phone.evaluate(async (code) => {
        const res = await fetch('/api/appqrlogin', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + localStorage.getItem('token') },
          body: JSON.stringify({ code }),
        })
        return res.json()
      }, text.slice('qrlogin_'.length))
      assert.equal(confirmed.msg, '成功')
      await signedIn
    } finally {
      await second.stop()
    }
    await page.waitForURL(server.base + '/')
    const own = await page.evaluate(() => localStorage.getItem('token'))
    assert.ok(own && own !== token)
  })
})

// A slapd of its own on a free loopback port with two people in ou=people.
async function startSlapd(dir) {
  const conf = [
    'include /etc/ldap/schema/core.schema', 'include /etc/ldap/schema/cosine.schema',
    'include /etc/ldap/schema/nis.schema', 'include /etc/ldap/schema/inetorgperson.schema',
    `pidfile ${dir}/slapd.pid`, 'modulepath /usr/lib/ldap', 'moduleload back_mdb',
    'database mdb', 'suffix "dc=example,dc=org"', 'rootdn "cn=admin,dc=example,dc=org"', 'rootpw adminsecret',
    `directory ${dir}/db`, 'maxsize 10485760', '',
  ].join('\n')
  const seed = [
    'dn: dc=example,dc=org', 'objectClass: dcObject', 'objectClass: organization', 'o: Example', 'dc: example', '',
    'dn: ou=people,dc=example,dc=org', 'objectClass: organizationalUnit', 'ou: people', '',
    'dn: uid=alice,ou=people,dc=example,dc=org', 'objectClass: inetOrgPerson', 'uid: alice', 'cn: Alice', 'sn: A',
    'mail: alice@example.org', 'userPassword: alicepw', '', '',
  ].join('\n')
  fs.mkdirSync(path.join(dir, 'db'), { recursive: true })
  fs.writeFileSync(path.join(dir, 'slapd.conf'), conf)
  fs.writeFileSync(path.join(dir, 'seed.ldif'), seed)
  execFileSync('slapadd', ['-f', path.join(dir, 'slapd.conf'), '-l', path.join(dir, 'seed.ldif')], { stdio: 'pipe' })
  const port = await freePort()
  const proc = spawn('slapd', ['-h', `ldap://127.0.0.1:${port}`, '-f', path.join(dir, 'slapd.conf'), '-d', '0'], { stdio: 'ignore' })
  await waitForPort(port, 30000, () => proc.exitCode === null)
  return {
    port,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM')
        await new Promise((r) => proc.once('exit', r))
      }
    },
  }
}

describe('directory sign-in (dravo binary)', { concurrency: false }, () => {
  let slapd
  let server
  let browser
  let dir

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-slapd-'))
    slapd = await startSlapd(dir)
    server = await startServer({
      config: [
        'ldap:', '  enable: true', '  changepassword: false', '  host: "127.0.0.1"', `  port: "${slapd.port}"`,
        '  basedn: "ou=people,dc=example,dc=org"', '  admindn: "cn=admin,dc=example,dc=org"', '  adminpw: adminsecret',
        '  attributes:', '    unamekey: uid', '    namekey: cn', '    emailkey: mail', '    mobilekey: mobile', '    passwordkey: userPassword',
      ],
    })
    browser = await startBrowser()
  })

  after(async () => {
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (slapd) await slapd.stop()
    if (dir) fs.rmSync(dir, { recursive: true, force: true })
  })

  it('the directory switch signs a directory person in', { timeout: 180000 }, async () => {
    const page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(30000)
    assert.equal((await (await page.request.post(server.base + '/api/confirminstall', { data: INSTALL })).json()).status, 1)
    await page.goto(server.base + '/login')
    const toggle = page.locator('[data-test=ldap-switch]')
    await toggle.waitFor()
    if ((await toggle.getAttribute('aria-checked')) !== 'true') await toggle.click()
    await page.getByLabel('LDAP用户名').fill('alice')
    await page.getByLabel('密码', { exact: true }).fill('wrong')
    await page.getByRole('button', { name: '登录' }).click()
    await page.locator('.ant-message-notice-content', { hasText: '密码错误' }).waitFor()
    await page.getByLabel('密码', { exact: true }).fill('alicepw')
    await shot(page, 'login-directory')
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
    await page.locator('[data-test=user-menu]', { hasText: 'alice' }).waitFor()
  })
})

// The WeChat open platform as the server meets it: the QR page (here it "scans" at once as the
// next person and returns to the server), the code exchange and the user info.
function startWechat() {
  const people = { amy: { openid: 'open-amy', unionid: 'union-amy', nickname: 'Amy <b>&</b> Co', avatar: '' } }
  let next = 'amy'
  const json = (res, body) => {
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(body))
  }
  const srv = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x')
    const q = u.searchParams
    if (u.pathname === '/connect/qrconnect') {
      if (q.get('appid') !== 'wxapp' || q.get('scope') !== 'snsapi_login') return res.writeHead(400).end('bad request')
      const back = new URL(q.get('redirect_uri'))
      back.searchParams.set('code', 'code-' + next)
      back.searchParams.set('state', q.get('state') || '')
      res.writeHead(302, { Location: back.toString() })
      return res.end()
    }
    if (u.pathname === '/sns/oauth2/access_token') {
      const p = people[(q.get('code') || '').replace(/^code-/, '')]
      if (q.get('secret') !== 'wxsecret' || !p) return json(res, { errcode: 40029, errmsg: 'invalid code' })
      return json(res, { access_token: 'at-' + p.openid, expires_in: 7200, refresh_token: 'rt', openid: p.openid, scope: 'snsapi_login', unionid: p.unionid })
    }
    if (u.pathname === '/sns/userinfo') {
      const p = Object.values(people).find((x) => q.get('access_token') === 'at-' + x.openid)
      if (!p) return json(res, { errcode: 40003, errmsg: 'invalid openid' })
      return json(res, { openid: p.openid, nickname: p.nickname, sex: 1, province: 'P', city: 'C', country: 'CN', headimgurl: p.avatar, privilege: [], unionid: p.unionid })
    }
    res.writeHead(404).end()
  })
  return new Promise((resolve) => {
    srv.listen(0, '127.0.0.1', () => resolve({ base: `http://127.0.0.1:${srv.address().port}`, close: () => new Promise((r) => srv.close(r)) }))
  })
}

describe('WeChat sign-in (dravo binary)', { concurrency: false }, () => {
  let wx
  let server
  let browser

  before(async () => {
    wx = await startWechat()
    server = await startServer({
      config: ['wechatlogin:', '  canwechatlogin: true', '  appid: wxapp', '  appsecret: wxsecret', `  authhost: ${wx.base}`, `  apihost: ${wx.base}`],
    })
    browser = await startBrowser()
  })

  after(async () => {
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (wx) await wx.close()
  })

  it('an unknown WeChat identity binds to an account on /binduser, then signs in at once', { timeout: 180000 }, async () => {
    const page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(30000)
    assert.equal((await (await page.request.post(server.base + '/api/confirminstall', { data: INSTALL })).json()).status, 1)
    await page.goto(server.base + '/login')
    await page.locator('[data-test=wechat-login]').click()
    await page.waitForURL(/\/binduser\?/)
    // The nickname is shown as text, never as markup.
    await page.locator('[data-test=bind-nickname]', { hasText: '微信用户 Amy <b>&</b> Co' }).waitFor()
    assert.equal(await page.locator('[data-test=bind-nickname] b').count(), 0)
    await shot(page, 'binduser')
    await page.getByLabel('用户名 / 邮箱').fill(ADMIN.name)
    await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
    await page.getByRole('button', { name: '绑定并登录' }).click()
    await page.waitForURL(server.base + '/')
    await page.locator('[data-test=user-menu]', { hasText: ADMIN.name }).waitFor()
    // Signed out, the same identity now signs straight in.
    await page.locator('[data-test=user-menu]').hover()
    await page.locator('[data-test=logout]').click()
    await page.waitForURL(/\/login/)
    await page.locator('[data-test=wechat-login]').click()
    await page.waitForURL(server.base + '/')
    await page.locator('[data-test=user-menu]', { hasText: ADMIN.name }).waitFor()
  })
})
