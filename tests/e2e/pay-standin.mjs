// A loopback stand-in for the three payment gateways, written from their wire forms, for the
// browser tests:
// - Alipay at "/gateway.do": the page payment (GET; our RSA2 signature checked) shows a cashier
//   page whose button pays the trade: an RSA2-signed notification goes to the trade's notify_url,
//   then the payer is sent to its return_url;
// - WeChat Pay APIv3 at "/v3/...": the merchant's signature checked, the platform certificate
//   handed out AES-256-GCM-encrypted under the APIv3 key, signed code_url answers; paying a
//   code_url sends the signed notification with the encrypted transaction;
// - the epay gateway at "/mapi.php": the MD5 sign checked, a QR code answer; paying the QR sends
//   the signed GET notification.
// `config()` gives the server's configuration lines for all three.
import http from 'node:http'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { execFileSync } from 'node:child_process'

const rsa = () => crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
const pem = (k) => k.export({ type: k.type === 'private' ? 'pkcs8' : 'spki', format: 'pem' })
const signRsa = (key, text) => crypto.createSign('RSA-SHA256').update(text).sign(key, 'base64')
const verifyRsa = (key, text, sig) => {
  try {
    return crypto.createVerify('RSA-SHA256').update(text).verify(key, sig || '', 'base64')
  } catch (e) {
    return false
  }
}
const md5 = (s) => crypto.createHash('md5').update(s).digest('hex')
const nonce = (n) => crypto.randomBytes(n).toString('hex').slice(0, n)
// The sorted "k=v" join of the non-empty parameters, without `except`.
const join = (p, except) =>
  Object.keys(p).filter((k) => p[k] !== '' && p[k] !== undefined && !except.includes(k)).sort().map((k) => `${k}=${p[k]}`).join('&')
const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)

function gcmSeal(key, iv, aad, text) {
  const c = crypto.createCipheriv('aes-256-gcm', Buffer.from(key), Buffer.from(iv))
  c.setAAD(Buffer.from(aad))
  const out = Buffer.concat([c.update(text, 'utf8'), c.final(), c.getAuthTag()])
  return out.toString('base64')
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')))
  })
}

async function send(url, init) {
  const res = await fetch(url, init)
  return { status: res.status, text: await res.text() }
}

export async function startPayStandin() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dravo-pay-'))
  const app = rsa() // our Alipay application key
  const alipay = rsa() // Alipay's own key
  const merchant = rsa() // our WeChat Pay merchant key
  // The WeChat Pay platform certificate: a self-signed one made by openssl.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'platform.key'), '-out',
    path.join(dir, 'platform.pem'), '-subj', '/CN=platform', '-days', '2'], { stdio: 'ignore' })
  const platformKey = crypto.createPrivateKey(fs.readFileSync(path.join(dir, 'platform.key')))
  const platformCert = fs.readFileSync(path.join(dir, 'platform.pem'), 'utf8')
  const platformSerial = new crypto.X509Certificate(platformCert).serialNumber
  const merchantFile = path.join(dir, 'apiclient_key.pem')
  fs.writeFileSync(merchantFile, pem(merchant.privateKey))
  const ids = { appid: '2021000000000001', mchid: '1900000109', serial: 'MERCHANTSERIAL01', apiv3: crypto.randomBytes(16).toString('hex'),
    epayKey: 'epay-' + nonce(12), epayPid: '1001' }

  const trades = new Map() // out_trade_no -> { gateway, amount, notify_url, return_url, type, subject }
  const seen = [] // every payment start: { gateway, ok, out_trade_no }
  const notified = [] // every notification sent: { gateway, sn, status, text }

  function wechatSigned(res, status, body) {
    const ts = String(Math.floor(Date.now() / 1000))
    const n = nonce(32)
    res.writeHead(status, {
      'Content-Type': 'application/json', 'Wechatpay-Timestamp': ts, 'Wechatpay-Nonce': n, 'Wechatpay-Serial': platformSerial,
      'Wechatpay-Signature': signRsa(platformKey, `${ts}\n${n}\n${body}\n`),
    })
    res.end(body)
  }
  function wechatAuthorized(req, body) {
    const h = req.headers.authorization || ''
    const f = Object.fromEntries([...h.matchAll(/(\w+)="([^"]*)"/g)].map((m) => [m[1], m[2]]))
    if (!h.startsWith('WECHATPAY2-SHA256-RSA2048 ') || f.mchid !== ids.mchid || f.serial_no !== ids.serial) return false
    return verifyRsa(merchant.publicKey, `${req.method}\n${req.url}\n${f.timestamp}\n${f.nonce_str}\n${body}\n`, f.signature)
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://standin')
    const body = await readBody(req)
    try {
      if (url.pathname === '/gateway.do' && req.method === 'GET') {
        const p = Object.fromEntries(url.searchParams)
        const ok = p.sign_type === 'RSA2' && verifyRsa(app.publicKey, join(p, ['sign']), p.sign) && p.method === 'alipay.trade.page.pay'
        const biz = JSON.parse(p.biz_content || '{}')
        seen.push({ gateway: 'alipay.page', ok, out_trade_no: biz.out_trade_no })
        if (!ok) {
          res.writeHead(400, { 'Content-Type': 'text/html; charset=utf-8' })
          return res.end('<p>invalid-signature</p>')
        }
        trades.set(biz.out_trade_no, { gateway: 'alipay', amount: biz.total_amount, notify_url: p.notify_url, return_url: p.return_url, subject: biz.subject })
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
        return res.end(`<!doctype html><html><head><meta charset="utf-8"><title>收银台</title></head><body>
<h1>收银台</h1><p id="subject">${escapeHtml(biz.subject)}</p><p id="amount">${escapeHtml(biz.total_amount)}</p>
<form method="post" action="/alipay/pay"><input type="hidden" name="sn" value="${escapeHtml(biz.out_trade_no)}"><button id="pay">确认付款</button></form>
</body></html>`)
      }
      if (url.pathname === '/alipay/pay' && req.method === 'POST') {
        const sn = new URLSearchParams(body).get('sn')
        const t = trades.get(sn)
        if (!t) {
          res.writeHead(404)
          return res.end('no such trade')
        }
        await payAlipay(sn)
        res.writeHead(302, { Location: t.return_url })
        return res.end()
      }
      if (url.pathname === '/v3/certificates' && req.method === 'GET') {
        if (!wechatAuthorized(req, body)) return wechatSigned(res, 401, JSON.stringify({ code: 'SIGN_ERROR', message: '签名错误' }))
        const n = nonce(12)
        return wechatSigned(res, 200, JSON.stringify({
          data: [{
            serial_no: platformSerial, effective_time: '2026-01-01T00:00:00+08:00', expire_time: '2031-01-01T00:00:00+08:00',
            encrypt_certificate: { algorithm: 'AEAD_AES_256_GCM', nonce: n, associated_data: 'certificate', ciphertext: gcmSeal(ids.apiv3, n, 'certificate', platformCert) },
          }],
        }))
      }
      if (url.pathname === '/v3/pay/transactions/native' && req.method === 'POST') {
        const ok = wechatAuthorized(req, body)
        const order = JSON.parse(body || '{}')
        seen.push({ gateway: 'wechatpay', ok, out_trade_no: order.out_trade_no })
        if (!ok) return wechatSigned(res, 401, JSON.stringify({ code: 'SIGN_ERROR', message: '签名错误' }))
        trades.set(order.out_trade_no, { gateway: 'wechatpay', cents: order.amount.total, notify_url: order.notify_url, subject: order.description })
        return wechatSigned(res, 200, JSON.stringify({ code_url: 'weixin://wxpay/bizpayurl?pr=' + order.out_trade_no }))
      }
      if (url.pathname === '/mapi.php' && req.method === 'POST') {
        const p = Object.fromEntries(new URLSearchParams(body))
        const ok = p.sign_type === 'MD5' && p.pid === ids.epayPid && p.sign === md5(join(p, ['sign', 'sign_type']) + ids.epayKey)
        seen.push({ gateway: 'epay', ok, out_trade_no: p.out_trade_no })
        res.writeHead(200, { 'Content-Type': 'application/json' })
        if (!ok) return res.end(JSON.stringify({ code: -1, msg: '签名错误' }))
        trades.set(p.out_trade_no, { gateway: 'epay', amount: p.money, notify_url: p.notify_url, return_url: p.return_url, type: p.type, subject: p.name })
        return res.end(JSON.stringify({ code: 1, trade_no: 'E' + p.out_trade_no, qrcode: 'epay://pay/' + p.out_trade_no }))
      }
      res.writeHead(404)
      res.end('no such gateway')
    } catch (e) {
      res.writeHead(500)
      res.end(String(e && e.message))
    }
  })

  async function payAlipay(sn) {
    const t = trades.get(sn)
    const fields = {
      app_id: ids.appid, out_trade_no: sn, trade_no: 'A' + sn, total_amount: t.amount, trade_status: 'TRADE_SUCCESS',
      notify_id: nonce(24), notify_type: 'trade_status_sync', subject: t.subject, gmt_payment: new Date().toISOString(),
    }
    fields.sign_type = 'RSA2'
    fields.sign = signRsa(alipay.privateKey, join(fields, ['sign', 'sign_type']))
    const r = await send(t.notify_url, { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString() })
    notified.push({ gateway: 'alipay', sn, ...r })
    return r
  }
  async function payWechat(sn) {
    const t = trades.get(sn)
    const n = nonce(12)
    const transaction = JSON.stringify({ out_trade_no: sn, transaction_id: 'W' + sn, trade_state: 'SUCCESS', amount: { total: t.cents, currency: 'CNY' } })
    const body = JSON.stringify({
      id: nonce(16), create_time: new Date().toISOString(), resource_type: 'encrypt-resource', event_type: 'TRANSACTION.SUCCESS', summary: '支付成功',
      resource: { original_type: 'transaction', algorithm: 'AEAD_AES_256_GCM', ciphertext: gcmSeal(ids.apiv3, n, 'transaction', transaction), associated_data: 'transaction', nonce: n },
    })
    const ts = String(Math.floor(Date.now() / 1000))
    const sn2 = nonce(32)
    const r = await send(t.notify_url, {
      method: 'POST', body,
      headers: {
        'Content-Type': 'application/json', 'Wechatpay-Timestamp': ts, 'Wechatpay-Nonce': sn2, 'Wechatpay-Serial': platformSerial,
        'Wechatpay-Signature': signRsa(platformKey, `${ts}\n${sn2}\n${body}\n`),
      },
    })
    notified.push({ gateway: 'wechatpay', sn, ...r })
    return r
  }
  async function payEpay(sn) {
    const t = trades.get(sn)
    const p = { pid: ids.epayPid, trade_no: 'E' + sn, out_trade_no: sn, type: t.type, name: t.subject, money: t.amount, trade_status: 'TRADE_SUCCESS' }
    p.sign = md5(join(p, ['sign', 'sign_type']) + ids.epayKey)
    p.sign_type = 'MD5'
    const r = await send(t.notify_url + '?' + new URLSearchParams(p), { method: 'GET' })
    notified.push({ gateway: 'epay', sn, ...r })
    return r
  }

  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const base = `http://127.0.0.1:${server.address().port}`
  const indent = (text) => text.trim().split('\n').map((l) => '    ' + l)
  return {
    base,
    seen,
    notified,
    trades,
    // The server's configuration for the three gateways of this stand-in.
    config() {
      return [
        'alipay:', '  canalipay: true', '  alipay: true', '  dangmianfu: false', `  appid: "${ids.appid}"`,
        `  publickey: "${alipay.publicKey.export({ type: 'spki', format: 'der' }).toString('base64')}"`, '  privatekey: |', ...indent(pem(app.privateKey)),
        'wechatpay:', '  canwechatpay: true', '  appid: wxapp', `  mchid: "${ids.mchid}"`, `  serialnumber: ${ids.serial}`,
        `  privatekeypath: "${merchantFile}"`, `  key: "${ids.apiv3}"`,
        'yipay:', '  enable: true', `  url: "${base}/"`, `  mchid: "${ids.epayPid}"`, `  key: "${ids.epayKey}"`, '  alipay: false', '  wxpay: true', '  qqpay: false',
        'paygateways:', `  alipay: "${base}/gateway.do"`, `  wechatpay: "${base}"`,
      ]
    },
    // Pays what a decoded payment QR names, as the payer's phone would.
    async payCode(text) {
      let m = /^weixin:\/\/wxpay\/bizpayurl\?pr=(\w+)$/.exec(text)
      if (m) return payWechat(m[1])
      m = /^epay:\/\/pay\/(\w+)$/.exec(text)
      if (m) return payEpay(m[1])
      throw new Error(`not a payment code of the stand-in: ${text}`)
    },
    close() {
      server.closeAllConnections?.()
      fs.rmSync(dir, { recursive: true, force: true })
      return new Promise((r) => server.close(() => r()))
    },
  }
}
