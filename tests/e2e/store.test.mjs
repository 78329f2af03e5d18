// The paid services in the browser against the real server (its test build, which hands the
// captcha digits to the test) and the payment stand-in: a pack bought on the Alipay page, a
// membership by a WeChat Pay QR that the test decodes and pays, an epay QR, pending orders paid
// again and cancelled, a redeem code, a paid share bought without signing in and then by a
// signed-in user, a seller's withdrawal settled by an administrator, a delegated administrator
// with some rules, and the store at phone width.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, stepsInOrder } from './harness.mjs'
import { decodeQrDataUrl, openTab, toastOf } from './support.mjs'
import { startPayStandin } from './pay-standin.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const BOB = { name: 'bob', password: 'Bob#pass1' }
const CAROL = { name: 'carol', password: 'Carol#pass1', email: 'carol@dravo.test' }
const DAVE = { name: 'dave', password: 'Dave#pass1' }
// Text that would run script if it reached the page as markup.
const HOSTILE = '<img src=x onerror="window.__pwned=1">'

describe('store, orders, codes, paid shares and income (dravo test build, payment stand-in)', { concurrency: false }, () => {
  let server
  let pay
  let browser
  let page
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-e2e-store-'))
  const pageErrors = []
  const replies = []
  const requests = []
  const ids = {}

  before(async () => {
    pay = await startPayStandin()
    server = await startServer({ config: [...pay.config(), 'fee_sharing: true', 'share_scale: 80', 'canbuyrongliang: true', 'canbuyvip: true'] })
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    watch(page)
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
    if (pay) await pay.close()
    fs.rmSync(work, { recursive: true, force: true })
  })

  function watch(p) {
    p.on('pageerror', (e) => pageErrors.push(e.message))
    p.on('request', (r) => requests.push(new URL(r.url()).pathname))
    p.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      const body = await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()} ${body.slice(0, 300)}`)
      if (replies.length > 12) replies.shift()
    })
  }

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, replies, tell: () => `notifications: ${JSON.stringify(pay.notified)}` })
  async function shot(name, p = page) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'store-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await p.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }
  const toast = (text, p = page) => toastOf(p, text)
  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  const count = (route) => requests.filter((r) => r === route).length
  async function api(route, body = {}, p = page) {
    const token = await p.evaluate(() => localStorage.getItem('token'))
    const res = await p.request.post(server.base + route, { data: body, headers: { Authorization: 'Bearer ' + token } })
    return res.json()
  }
  async function signIn(who, p = page) {
    // The session is dropped on a page of the origin that runs no application script, so
    // nothing writes the token back before the sign-in page loads.
    await p.goto(server.base + '/assets/assets/index.js')
    await p.evaluate(() => localStorage.clear())
    await p.context().clearCookies()
    await p.goto(server.base + '/login')
    await p.getByLabel('用户名 / 邮箱 / 手机号').fill(who.name)
    await p.getByLabel('密码', { exact: true }).fill(who.password)
    await p.getByRole('button', { name: '登录' }).click()
    await p.waitForURL(server.base + '/')
  }
  // Reads the QR of the open payment dialog and has the stand-in pay it; waits for the dialog's
  // poll to see the payment.
  async function payShownQr(p = page) {
    const dialog = p.locator('[data-test=pay-qr-dialog]')
    const src = await p.locator('[data-test=pay-qr-image]').getAttribute('src')
    const reply = await pay.payCode(decodeQrDataUrl(src))
    assert.equal(reply.status, 200, reply.text)
    await p.locator('[data-test=pay-qr-paid]').waitFor({ timeout: 60000 })
    return dialog
  }
  const closeDialog = (p = page) => p.locator('.ant-modal:visible .ant-modal-close').last().click()

  step('the administrator installs, and the catalogue, groups and users are made', async () => {
    const res = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '商店测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await res.json()).status, 1)
    await signIn(ADMIN)
    assert.equal((await api('/api/set/savegroup', { id: 0, pid: 0, title: '会员组', status: 1 })).status, 1)
    assert.equal((await api('/api/set/savegroup', { id: 0, pid: 0, title: '财务', status: 1 })).status, 1)
    ids.vipGroup = sql("select id from dravo_auth_group where title='会员组'")
    ids.financeGroup = sql("select id from dravo_auth_group where title='财务'")
    const base = sql('select min(id) from dravo_auth_group')
    for (const [who, groups] of [[BOB, [base]], [CAROL, [base]], [DAVE, [ids.financeGroup]]]) {
      const made = await api('/api/set/adduser', {
        username: who.name, email: who.email || `${who.name}@dravo.test`, password: who.password, groupids: groups, status: 1, capacity: 1, unit: 'GB', ployid: 1,
      })
      assert.equal(made.msg, '添加用户成功')
    }
    const pack = { title: '扩容包', expire: '2592000', size: '10', unit: 'GB', price: '12', ployid: '1', status: '1' }
    assert.equal((await api('/api/zarn/saverongliang', pack)).msg, '添加成功')
    ids.pack = sql("select id from dravo_capacitypack where title='扩容包'")
    const offer = { expire: '2592000', size: '2', unit: 'GB', ployid: '1', groupid: ids.vipGroup, status: '1' }
    assert.equal((await api('/api/zarn/savevip', { ...offer, title: '白银会员', price: '20', content: 'silver', tuijian: '0' })).msg, '添加成功')
    assert.equal((await api('/api/zarn/savevip', { ...offer, title: '黄金会员', price: '30', content: `第一行\n${HOSTILE}`, tuijian: '1' })).msg, '添加成功')
  })

  step('a pack is bought on the Alipay payment page and its capacity shows', async () => {
    await signIn(BOB)
    await page.locator('.frame-menu').getByText('购买服务', { exact: true }).click()
    await page.waitForURL('**/buy')
    await page.locator('[data-test=store-pack]', { hasText: '扩容包' }).click()
    await page.locator('[data-test=method-alipay]').click()
    await page.locator('[data-test=store-buy]').click()
    await page.waitForURL((u) => u.href.startsWith(pay.base + '/gateway.do'))
    await page.getByText('收银台').first().waitFor()
    assert.equal(Number(await page.locator('#amount').textContent()), 12)
    await page.locator('#pay').click()
    await page.waitForURL(server.base + '/buy')
    await page.locator('[data-test=store-grant]', { hasText: '容量包' }).waitFor()
    assert.match(await page.locator('[data-test=store-grant]').first().textContent(), /\+10 GB/)
    assert.deepEqual(pay.notified.map((n) => [n.gateway, n.text]), [['alipay', 'success']])
    assert.equal(sql(`select status||','||paytype from dravo_order where uid=(select id from dravo_users where username='bob')`), '2,alipay')
    await shot('after-alipay')
  })

  step('a membership is bought by decoding the WeChat Pay QR; the recommended offer is preselected and its text stays text', async () => {
    await openTab(page, '会员')
    const chosen = page.locator('[data-test=store-offer].active')
    await chosen.waitFor()
    assert.match(await chosen.textContent(), /黄金会员/)
    // The description is text: its markup shows as typed and makes no element.
    const content = chosen.locator('[data-test=store-offer-content]')
    assert.equal((await content.innerText()).trim(), `第一行\n${HOSTILE}`)
    assert.equal(await content.locator('img').count(), 0)
    await page.locator('[data-test=method-wechatpay]').click()
    const before = count('/api/file/prepay')
    // A double click starts one order.
    await page.locator('[data-test=store-buy]').dblclick()
    await page.locator('[data-test=pay-qr-image]').waitFor()
    assert.equal(count('/api/file/prepay') - before, 1)
    await shot('wechat-qr')
    await payShownQr()
    await closeDialog()
    await page.locator('[data-test=store-member]').waitFor()
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    const bob = sql("select id from dravo_users where username='bob'")
    assert.equal(sql(`select count(*) from dravo_order where uid=${bob} and leixing=2 and status=2`), '1')
    assert.equal(sql(`select count(*) from dravo_expired where uid=${bob} and leixing=2 and status=0 and groupid=${ids.vipGroup}`), '1')
  })

  step('the storage overview lists both grants with their ends', async () => {
    await page.goto(server.base + '/files')
    await page.getByText('存储概览').first().click()
    const grants = page.locator('[data-test=storage-grant]')
    await grants.nth(1).waitFor()
    const text = (await grants.allTextContents()).join('\n')
    assert.match(text, /容量包.*\+10 GB/)
    assert.match(text, /会员.*\+2 GB/)
    await shot('storage-overview')
    await closeDialog()
  })

  step('an epay QR left unpaid stops polling when closed; the pending order is paid again from my orders, others are cancelled there and in the dialog', async () => {
    await page.goto(server.base + '/buy')
    await page.locator('[data-test=method-yipay_wxpay]').click()
    await page.locator('[data-test=store-buy]').click()
    await page.locator('[data-test=pay-qr-image]').waitFor()
    const text = decodeQrDataUrl(await page.locator('[data-test=pay-qr-image]').getAttribute('src'))
    assert.match(text, /^epay:\/\/pay\/\d+$/)
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/file/checkpaystatus', { timeout: 30000 })
    await closeDialog()
    const polls = count('/api/file/checkpaystatus')
    await page.waitForTimeout(7000)
    assert.equal(count('/api/file/checkpaystatus'), polls, 'the poll goes on after its dialog closed')

    await page.locator('.frame-menu').getByText('我的订单', { exact: true }).click()
    await page.waitForURL('**/orders')
    const sn = text.slice('epay://pay/'.length)
    await page.locator(`[data-test=order-status-${sn}]`, { hasText: '待支付' }).waitFor()
    await page.locator(`[data-test=order-pay-${sn}]`).click()
    await page.locator('[data-test=pay-qr-image]').waitFor()
    await payShownQr()
    await closeDialog()
    await page.locator(`[data-test=order-status-${sn}]`, { hasText: '已支付' }).waitFor()

    await page.goto(server.base + '/buy')
    await page.locator('[data-test=method-yipay_wxpay]').click()
    await page.locator('[data-test=store-buy]').click()
    const second = decodeQrDataUrl(await page.locator('[data-test=pay-qr-image]').getAttribute('src')).slice('epay://pay/'.length)
    await closeDialog()
    await page.goto(server.base + '/orders')
    await page.locator(`[data-test=order-cancel-${second}]`).click()
    await page.locator('.ant-popover:visible').getByRole('button', { name: '取消订单' }).click()
    await page.locator(`[data-test=order-status-${second}]`, { hasText: '已取消' }).waitFor()
    await page.locator(`[data-test=order-delete-${second}]`).click()
    await page.locator('.ant-popover:visible').getByRole('button', { name: /^删\s*除$/ }).click()
    await toast('删除订单成功').waitFor()
    await page.locator(`[data-test=order-status-${second}]`).waitFor({ state: 'detached' })
    // An order cancelled from its payment dialog ends the dialog's poll.
    await page.goto(server.base + '/buy')
    await page.locator('[data-test=method-yipay_wxpay]').click()
    await page.locator('[data-test=store-buy]').click()
    const third = decodeQrDataUrl(await page.locator('[data-test=pay-qr-image]').getAttribute('src')).slice('epay://pay/'.length)
    await page.locator('[data-test=pay-qr-cancel]').click()
    await page.locator('[data-test=pay-qr-ended]', { hasText: '取消订单成功' }).waitFor()
    const afterCancel = count('/api/file/checkpaystatus')
    await page.waitForTimeout(7000)
    assert.equal(count('/api/file/checkpaystatus'), afterCancel, 'the poll goes on after the order was cancelled')
    await closeDialog()
    assert.equal(sql(`select status from dravo_order where sn='${third}'`), '3')
    await page.goto(server.base + '/orders')
    await page.getByPlaceholder('订单号或内容').fill(sn)
    await page.getByPlaceholder('订单号或内容').press('Enter')
    // The list before the search holds every order: the search has answered once the others are gone.
    const rows = page.locator('[data-test=orders-table] .ant-table-row')
    await rows.filter({ hasNot: page.locator(`[data-test=order-status-${sn}]`) }).first().waitFor({ state: 'detached' })
    await rows.locator(`[data-test=order-status-${sn}]`).waitFor()
    assert.equal(await rows.count(), 1)
    await shot('orders')
  })

  step('a redeem code is refused with a wrong captcha, which is renewed, then redeemed', async () => {
    await signIn(ADMIN)
    assert.equal((await api('/api/zarn/savecdkey', { leixing: 'cpid', id: ids.pack, num: '1' })).msg, '生成完成')
    const code = sql('select sn from dravo_cdkey order by id desc limit 1')
    await signIn(BOB)
    await page.goto(server.base + '/buy')
    const captcha = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/getcaptcha').then((r) => r.json())
    let shown = captcha()
    await openTab(page, '兑换码')
    let id = (await shown).captchaid
    await page.locator('[data-test=cdkey-input]').fill(code)
    const digits = fs.readFileSync(path.join(server.home, 'captchas', id), 'utf8').trim()
    await page.locator('[data-test=cdkey-captcha]').fill(digits === '0000' ? '1111' : '0000')
    shown = captcha()
    await page.locator('[data-test=cdkey-submit]').click()
    await toast('验证码错误').waitFor()
    const renewed = (await shown).captchaid
    assert.notEqual(renewed, id)
    id = renewed
    await page.locator('[data-test=cdkey-captcha]').fill(fs.readFileSync(path.join(server.home, 'captchas', id), 'utf8').trim())
    await page.locator('[data-test=cdkey-submit]').click()
    await toast('容量包:「扩容包」兑换成功').waitFor()
    assert.equal(sql(`select status from dravo_cdkey where sn='${code}'`), '2')
    await page.locator('[data-test=store-grant]', { hasText: '容量包' }).nth(1).waitFor()
  })

  let shareLink = ''
  const shared = crypto.randomBytes(200 * 1024)
  step('the administrator sets the instruction text; a seller shares a file for pay', async () => {
    await signIn(ADMIN)
    await page.goto(server.base + '/setting/zarn')
    await openTab(page, '付费分享')
    await page.locator('[data-test=zarn-instruction]').fill(`购买后可随时下载\n${HOSTILE}`)
    await page.locator('[data-test=zarn-instruction-save]').click()
    await toast('保存成功').waitFor()

    await signIn(CAROL)
    await page.goto(server.base + '/files')
    const file = path.join(work, 'report.bin')
    fs.writeFileSync(file, shared)
    await page.locator('[data-test=upload-input]').setInputFiles(file)
    await page.locator('[data-test="upload-report.bin"][data-state=done]').waitFor({ timeout: 60000 })
    await page.locator('[data-test="row-report.bin"]').locator('.ant-checkbox-input').check()
    await page.locator('[data-test=act-share]').click()
    await page.locator('[data-test=share-save]:enabled').waitFor()
    await page.locator('.ant-radio-wrapper', { hasText: '公开链接' }).click()
    await page.locator('[data-test=share-paid]').click()
    await page.locator('[data-test=share-amount]').locator('xpath=descendant-or-self::input').fill('60')
    await page.locator('[data-test=share-save]').click()
    await toast('提交成功').waitFor()
    shareLink = await page.locator('.share-result input').inputValue()
    assert.match(shareLink, /\/s\/[A-Za-z0-9]{10}$/)
    assert.equal(sql("select paydownload||','||amount from dravo_share order by id desc limit 1"), '1,60.0')
  })

  step('a visitor who never signed in buys the share on the Alipay page and downloads the same bytes', async () => {
    const second = await startBrowser()
    try {
      const visitor = second.context.pages()[0] || (await second.context.newPage())
      visitor.setDefaultTimeout(20000)
      watch(visitor)
      await visitor.goto(shareLink)
      await visitor.locator('[data-test=share-pay]').waitFor()
      assert.equal(await visitor.locator('[data-test=share-download]').count(), 0)
      assert.equal((await visitor.locator('[data-test=share-price]').textContent()).trim(), '¥60.00')
      const note = visitor.locator('[data-test=share-instruction]')
      assert.equal((await note.innerText()).trim(), `购买后可随时下载\n${HOSTILE}`)
      assert.equal(await note.locator('img').count(), 0)
      await visitor.locator('[data-test=method-alipay]').click()
      await visitor.locator('[data-test=share-buy]').click()
      await visitor.waitForURL((u) => u.href.startsWith(pay.base + '/gateway.do'))
      await visitor.locator('#pay').click()
      await visitor.waitForURL(shareLink)
      await visitor.locator('[data-test=share-download]').waitFor()
      await shot('share-bought', visitor)
      const [download] = await Promise.all([visitor.waitForEvent('download'), visitor.locator('[data-test=share-download]').click()])
      assert.deepEqual(fs.readFileSync(await download.path()), shared)
      assert.equal(await visitor.evaluate(() => window.__pwned), undefined)
    } finally {
      await second.stop()
    }
    assert.equal(sql("select count(*) from dravo_sharepay where uid=0 and status=2"), '1')
  })

  step('a signed-in user buys the same share by a WeChat Pay QR and downloads it', async () => {
    await signIn(BOB)
    await page.goto(shareLink)
    await page.locator('[data-test=share-pay]').waitFor()
    await page.locator('[data-test=method-wechatpay]').click()
    await page.locator('[data-test=share-buy]').click()
    await page.locator('[data-test=pay-qr-image]').waitFor()
    await payShownQr()
    await closeDialog()
    await page.locator('[data-test=share-download]').waitFor()
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=share-download]').click()])
    assert.deepEqual(fs.readFileSync(await download.path()), shared)
    const bob = sql("select id from dravo_users where username='bob'")
    assert.equal(sql(`select count(*) from dravo_sharepay where uid=${bob} and status=2`), '1')
  })

  step('the seller completes the payout account, withdraws, and an administrator settles with a remark', async () => {
    await signIn(CAROL)
    await page.locator('.frame-menu').getByText('我的收益', { exact: true }).click()
    await page.waitForURL('**/income')
    await page.locator('[data-test=income-amount]', { hasText: '96.00' }).waitFor()
    await page.locator('[data-test=income-withdraw]').click()
    await toast('请完善提现账户').waitFor()
    const form = page.locator('.ant-modal:visible', { hasText: '收款账户' })
    await form.locator('[data-test=bank-name]').fill('支付宝')
    await form.locator('[data-test=bank-account]').fill('carol@pay.test')
    const mails = server.mail.mails.length
    await form.locator('[data-test=bank-send]').click()
    await form.locator('[data-test=bank-code]').fill(await server.mail.codeFor(CAROL.email, mails))
    await form.getByRole('button', { name: /^保\s*存$/ }).click()
    await toast('设置成功').waitFor()
    await page.locator('[data-test=income-withdraw]').click()
    await toast('申请成功,等待结算').waitFor()
    await openTab(page, '提现记录')
    await page.locator('[data-test=income-request-status]', { hasText: '待结算' }).waitFor()

    await signIn(ADMIN)
    await page.goto(server.base + '/setting/zarn')
    await openTab(page, '提现结算')
    const id = sql('select id from dravo_sharepay_jiesuan order by id desc limit 1')
    await page.locator(`[data-test=zarn-settle-${id}]`).click()
    await page.locator('[data-test=zarn-settle-remark]').fill('转账单号 T123')
    await page.locator('.ant-modal:visible').getByRole('button', { name: '确认已打款' }).click()
    await toast('结算成功').waitFor()
    await page.locator('[data-test=zarn-withdrawals-table]').getByText('已结算').waitFor()
    assert.equal(sql(`select status||','||remark||','||amount from dravo_sharepay_jiesuan where id=${id}`), '4,转账单号 T123,96.0')
    assert.equal(sql("select amount from dravo_users where username='carol'"), '0.0')
    await shot('settled')
  })

  step('provider settings keep secrets write-only and want at least one method', async () => {
    await openTab(page, '支付设置')
    const secret = page.locator('[data-test=pay-field-alipay-privatekey]')
    await secret.waitFor()
    assert.equal(await secret.inputValue(), '')
    assert.equal(await page.locator('[data-test=pay-field-alipay-appid]').inputValue(), '2021000000000001')
    await page.locator('[data-test=pay-method-alipay-alipay]').click()
    await page.locator('[data-test=pay-save-alipay]').click()
    await toast('支付方式至少一个').waitFor()
    await page.locator('[data-test=pay-method-alipay-alipay]').click()
    await page.locator('[data-test=pay-save-alipay]').click()
    await toast('保存成功').waitFor()
    // The empty secret kept the stored key.
    assert.match(fs.readFileSync(path.join(server.home, 'conf/config.yaml'), 'utf8'), /BEGIN PRIVATE KEY/)
    assert.equal((await api('/api/zarn/getpay')).data.alipay.privatekey, '')
  })

  step('a delegated administrator works the screens the rules grant and is refused the others', async () => {
    const rules = sql("select group_concat(id) from dravo_auth_rule where backpath in ('api/zarn/set','api/zarn/getronglianglist','api/zarn/saverongliang','api/set/getpublicploy')")
    assert.equal((await api('/api/set/setaccess', { gid: ids.financeGroup, rules: rules.split(',') })).status, 1)
    await signIn(DAVE)
    await page.locator('.frame-menu').getByText('增值服务', { exact: true }).click()
    await page.waitForURL('**/setting/zarn')
    await openTab(page, '容量包')
    await page.locator('[data-test=zarn-packs]').getByText('扩容包').waitFor()
    await page.locator('[data-test=zarn-pack-add]').click()
    const form = page.locator('.ant-modal:visible', { hasText: '添加容量包' })
    await form.locator('.ant-form-item', { hasText: '名称' }).locator('input').fill('大容量包')
    await form.locator('.ant-form-item', { hasText: '价格' }).locator('input').fill('99')
    await form.locator('.ant-form-item', { hasText: '存储策略' }).locator('.ant-select').click()
    await page.locator('.ant-select-dropdown:visible .ant-select-item-option').first().click()
    await page.locator('.ant-modal:visible').getByRole('button', { name: /^保\s*存$/ }).click()
    await toast('添加成功').waitFor()
    await page.locator('[data-test=zarn-packs]').getByText('大容量包').waitFor()
    assert.equal(sql("select size||','||expire||','||price from dravo_capacitypack where title='大容量包'"), `${2 ** 30},2592000,99.0`)
    // The closing dialog's mask takes clicks until it is gone.
    await form.waitFor({ state: 'hidden' })
    await page.locator('.ant-modal-mask:visible').waitFor({ state: 'detached' }).catch(() => {})
    for (const tab of ['兑换码', '支付设置']) {
      await openTab(page, tab)
      await page.locator('.ant-tabs-tabpane-active [data-test=panel-denied]').waitFor()
    }
    await shot('delegated')
  })

  step('the store fits a phone screen', async () => {
    await signIn(BOB)
    await page.setViewportSize({ width: 390, height: 844 })
    await page.goto(server.base + '/buy')
    await page.locator('[data-test=store-buy]').waitFor()
    assert.ok(await page.locator('[data-test=store-buy]').isVisible())
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than the screen`)
    await shot('phone')
    await page.setViewportSize({ width: 1280, height: 860 })
    assert.deepEqual(pageErrors, [])
  })
})
