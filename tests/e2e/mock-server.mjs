// A stand-in for the dravo server with the replies of its sign-in, profile, device
// and two-step routes, kept in memory. It lets the browser application be tested
// before (or without) the real server. Environment: PORT, SMTP_PORT (mail
// catcher), ASSETS (the built bundle folder, default ../../assets/assets).
import http from 'node:http'
import net from 'node:net'
import fs from 'node:fs'
import path from 'node:path'
import crypto from 'node:crypto'
import { fileURLToPath } from 'node:url'
import QRCode from 'qrcode'
import { WebSocketServer } from 'ws'
import { base32Encode, totp } from './support.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const PORT = Number(process.env.PORT || 3030)
const SMTP_PORT = Number(process.env.SMTP_PORT || 0)
const ASSETS = process.env.ASSETS || path.join(here, '../../assets/assets')

const md5 = (s) => crypto.createHash('md5').update(s).digest('hex')
const now = () => Math.floor(Date.now() / 1000)

const state = {
  installed: false,
  title: 'Dravonet',
  admin: '',
  users: [],
  devices: [],
  tokens: new Map(),
  codes: new Map(),
  avatars: new Map(),
  nextDevice: 1,
}

const MENU = [
  [3, '基本设置', 'api/set/setting', 96, '/setting/set', 'SettingFilled'],
  [5, '存储策略', 'api/set/getploylist', 90, '/setting/ploy', 'SaveFilled'],
  [2, '存储空间', 'api/set/getdrivelist', 80, '/setting/drive', 'DatabaseFilled'],
  [1, '用户管理', 'api/set/getuserlist', 70, '/setting/user', 'ContactsFilled'],
  [4, '权限设置', 'api/set/getgrouplist', 60, '/setting/auth', 'IdcardFilled'],
  [97, '全部分享', 'api/set/share', 10, '/setting/share', 'ShareAltOutlined'],
  [67, '增值服务', 'api/zarn/set', 8, '/setting/zarn', 'PropertySafetyOutlined'],
].map(([id, title, backpath, sort, frontpath, icon]) => ({
  id, pid: 0, title, backpath, frontpath, status: 1, sort, isshow: 1, icon, onselect: false, children: null, key: '', level: 0,
}))

function sendMail(to, text) {
  return new Promise((resolve) => {
    if (!SMTP_PORT) return resolve(false)
    const lines = ['EHLO mock', 'MAIL FROM:<noreply@mock.test>', `RCPT TO:<${to}>`, 'DATA', `To: ${to}\r\nSubject: code\r\n\r\n${text}\r\n.`, 'QUIT']
    const s = net.connect(SMTP_PORT, '127.0.0.1')
    let step = 0
    s.on('data', (d) => {
      for (const line of d.toString().split('\r\n')) {
        if (!/^\d{3} /.test(line)) continue
        if (step < lines.length) s.write(lines[step++] + '\r\n')
      }
    })
    s.on('close', () => resolve(true))
    s.on('error', () => resolve(false))
  })
}

function userRecord(u) {
  const r = {
    id: u.id, groupname: u.id === 1 ? '管理员' : '默认分组', username: u.username, nickname: '', email: u.email, mobile: '', avatar: u.avatar,
    regtime: u.regtime, lastlogintime: u.lastlogintime, localcapacity: 0, capacity: 0, login: u.login, status: 1, isvip: false, expire: 0, amount: 0,
  }
  if (u.twofa) r.twofa = 1
  return r
}

function drivelist(u) {
  return [{ id: u.id, name: u.id === 1 ? '本地磁盘' : '默认空间', capacity: u.id === 1 ? 1099511627776 : 52428800, addtime: u.regtime, addition: 0, used: 1048576, def: u.id === 1 ? 0 : 1, alc: 0, type: 'local', ployid: 1 }]
}

function issue(u, device) {
  const token = crypto.randomBytes(24).toString('base64url')
  const exp = now() + 24 * 3600
  state.tokens.set(token, { uid: u.id, device, exp })
  return { token, expire: new Date(exp * 1000).toISOString() }
}

function bindDevice(u, f) {
  if (!f.deviceid) return
  const d = state.devices.find((x) => x.uid === u.id && x.deviceid === f.deviceid)
  if (d) d.lasttime = now()
  else {
    const kind = ['ios', 'android', 'iPhone'].includes(f.devicearch) ? 'mobile' : ['windows', 'macos', 'win32', 'darwin'].includes(f.devicearch) ? 'desktop' : 'web'
    state.devices.push({ id: state.nextDevice++, uid: u.id, deviceid: f.deviceid, addtime: now(), name: f.devicename || '', leixing: kind, arch: f.devicearch || '', lasttime: now() })
  }
}

function sessionReply(u, extra = {}) {
  return {
    status: 1, msg: '获取成功', data: userRecord(u), drivelist: drivelist(u), domainurl: `http://127.0.0.1:${PORT}`, domaintitle: state.title,
    version: '2.6.1', canaria2: u.id === 1, notice: null, canalbum: u.id === 1, ...extra,
  }
}

function tokenOf(req) {
  const url = new URL(req.url, 'http://x')
  const auth = req.headers.authorization || ''
  if (auth.startsWith('Bearer ')) return auth.slice(7)
  if (url.searchParams.get('token')) return url.searchParams.get('token')
  const m = (req.headers.cookie || '').match(/(?:^|;\s*)token=([^;]+)/)
  return m ? decodeURIComponent(m[1]) : ''
}

function validToken(token, needDevice = true) {
  const t = state.tokens.get(token)
  if (!t || t.exp < now()) return null
  if (needDevice && !state.devices.some((d) => d.uid === t.uid && d.deviceid === t.device)) return null
  const user = state.users.find((u) => u.id === t.uid)
  return user ? { t, user } : null
}

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' })
  res.end(JSON.stringify(body))
}

const open = {
  async '/api/checktoken'(req, body, res) {
    if (!state.installed) return json(res, 200, { status: 2, msg: '请初始化系统', domain_title: state.title, auth_admin_user: state.admin, installleixing: 'new' })
    const v = validToken(tokenOf(req))
    if (!v) return json(res, 200, { status: -1, msg: '登录失效', reguser: '1', domainurl: '', domaintitle: state.title, version: '2.6.1', copyright: '', domaincode: md5('mock'), canwechatlogin: false, canworkwxlogin: false, workwx: { appid: '', agentid: '' }, canldap: false, ldapdefault: false })
    const { token, expire } = issue(v.user, v.t.device)
    json(res, 200, sessionReply(v.user, { token, expire, reguser: '1', copyright: '', domaincode: md5('mock') }))
  },
  async '/api/confirminstall'(req, b, res) {
    if (state.installed) return json(res, 200, { status: -1, msg: '已初始化' })
    state.installed = true
    state.title = b.domaintitle || ''
    state.admin = b.adminname || ''
    state.users.push({ id: 1, username: b.adminname, email: '', password: md5(b.adminpassword || ''), regtime: now(), lastlogintime: 0, login: 0, avatar: '', twofa: 0, twofatoken: '' })
    json(res, 200, { status: 1, msg: '初始化成功' })
  },
  async '/api/getbackground'(req, b, res) {
    if (!state.installed) return json(res, 200, { status: -1, msg: '系统未初始化' })
    json(res, 200, { status: 1, msg: '获取成功', data: { type: 'custom', url: '/static/background.jpg', gettime: now() } })
  },
  async '/api/checklogin'(req, f, res) {
    if (!f.username || !f.password) return json(res, 400, { status: -1, msg: '登录失败' })
    const u = state.users.find((x) => x.email === f.username || x.username === f.username)
    if (!u) return json(res, 200, { status: -1, msg: '用户名不存在或禁用' })
    // The password first: the two-step prompt follows only the right one.
    if (u.password !== f.password) return json(res, 200, { status: -1, msg: '密码错误' })
    if (u.twofa) {
      if (!f.verify) return json(res, 200, { status: 2, msg: '请输入2FA验证码' })
      if (totp(u.twofatoken) !== f.verify) return json(res, 200, { status: -1, msg: '验证码错误' })
    }
    const reply = sessionReply(u)
    u.lastlogintime = now()
    u.login++
    const { token, expire } = issue(u, f.deviceid || '')
    bindDevice(u, f)
    json(res, 200, { ...reply, token, expire })
  },
  async '/api/sendemailyanzhengma'(req, b, res) {
    if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(b.email || '')) return json(res, 200, { status: -1, msg: '请输入正确的Email地址' })
    const exists = state.users.some((u) => u.email === b.email)
    if (b.leixing === 'reg' && exists) return json(res, 200, { status: -1, msg: '用户已经存在,请登录' })
    if (b.leixing === 'forget' && !exists) return json(res, 200, { status: -1, msg: '注册邮箱不存在' })
    if (!['reg', 'forget', 'bangding'].includes(b.leixing)) return json(res, 200, { status: -1, msg: '请选择验证码类型' })
    const code = String(100000 + crypto.randomInt(899999))
    if (!(await sendMail(b.email, `您的验证码为：${code}`))) return json(res, 200, { status: -1, msg: '验证码发送失败' })
    state.codes.set(b.email, code)
    json(res, 200, { status: 1, msg: '验证码发送成功，有效期10分钟' })
  },
  async '/api/register'(req, f, res) {
    if (!f.username || !f.email || !f.password || !f.code) return json(res, 200, { status: -1, msg: '信息不能有空' })
    if (f.password !== f.repassword) return json(res, 200, { status: -1, msg: '两次密码输入不一致' })
    if (state.codes.get(f.email) !== f.code) return json(res, 200, { status: -1, msg: '验证码错误' })
    if (state.users.some((u) => u.username === f.username || u.email === f.email)) return json(res, 200, { status: -1, msg: '用户名或者邮箱已存在，请确认' })
    state.codes.delete(f.email)
    const u = { id: state.users.length + 1, username: f.username, email: f.email, password: f.password, regtime: now(), lastlogintime: 0, login: 0, avatar: '', twofa: 0, twofatoken: '' }
    state.users.push(u)
    const { token, expire } = issue(u, f.deviceid || '')
    bindDevice(u, f)
    const reply = sessionReply(u, { token, expire })
    delete reply.canalbum
    u.lastlogintime = now()
    json(res, 200, reply)
  },
  async '/api/resetpassword'(req, f, res) {
    if (!f.email || !f.password || !f.code) return json(res, 200, { status: -1, msg: '信息不能有空' })
    if (f.password !== f.repassword) return json(res, 200, { status: -1, msg: '两次密码输入不一致' })
    if (state.codes.get(f.email) !== f.code) return json(res, 200, { status: -1, msg: '验证码错误' })
    const u = state.users.find((x) => x.email === f.email)
    if (!u) return json(res, 200, { status: -1, msg: '用户不存在或禁用' })
    u.password = f.password
    state.codes.delete(f.email)
    json(res, 200, { status: 1, msg: '重置密码成功，请登录' })
  },
}

const guarded = {
  async '/api/file/getsidelist'(u, b, res) {
    if (u.id === 1) return json(res, 200, { status: 1, msg: '获取成功', data: MENU })
    json(res, 200, { status: 1, data: null })
  },
  async '/api/file/getdashboard'(u, b, res, req) {
    if (typeof b.driveid !== 'string' && b.driveid !== undefined) return json(res, 400, { status: -1, msg: '参数错误' })
    if (!b.driveid) return json(res, 200, { status: -1, msg: '存储空间错误' })
    json(res, 200, {
      status: 1, msg: '获取成功', data: { allfile: 3, images: 1, video: 0, audio: 0, doc: 2, others: 0 },
      drivelist: drivelist(u).map(({ id, name, capacity, addtime, def }) => ({ id, name, capacity, addtime, def })),
      isadmin: u.id === 1, canworkwxlogin: false, workwx: { appid: '', agentid: '' }, workwxbind: false, bankfields: {},
    })
  },
  async '/api/file/getauth'(u, b, res) {
    json(res, 200, { status: 1, msg: '获取成功', data: { changepasstype: 0, shareauth: { canshare: true } }, chathasnew: false, isadmin: u.id === 1 })
  },
  async '/api/device/getdevicelist'(u, b, res) {
    json(res, 200, { status: 1, msg: '获取成功', data: state.devices.filter((d) => d.uid === u.id).sort((a, b) => b.lasttime - a.lasttime) })
  },
  async '/api/device/deletedevice'(u, b, res) {
    if (b.id !== undefined && typeof b.id !== 'number') return json(res, 400, { status: -1, msg: '参数错误' })
    if (!(b.id > 0)) return json(res, 200, { status: -1, msg: '参数错误' })
    state.devices = state.devices.filter((d) => !(d.uid === u.id && d.id === b.id))
    json(res, 200, { status: 1, msg: '删除成功' })
  },
  async '/api/custom/sendmailcode'(u, b, res) {
    if (b.leixing !== 'changepass' && b.leixing !== 'setbank') return json(res, 200, { status: -1, msg: '请选择验证码类型' })
    const code = String(100000 + crypto.randomInt(899999))
    if (!u.email || !(await sendMail(u.email, `您的验证码为：${code}`))) return json(res, 200, { status: -1, msg: '验证码发送失败' })
    state.codes.set(u.email, code)
    json(res, 200, { status: 1, msg: '验证码发送成功，有效期10分钟' })
  },
  async '/api/custom/changepassword'(u, f, res) {
    if (!f.code || !f.password || !f.repassword) return json(res, 200, { status: -1, msg: '信息不能有空' })
    if (f.password !== f.repassword) return json(res, 200, { status: -1, msg: '两次密码输入不一致' })
    if (state.codes.get(u.email) !== f.code) return json(res, 200, { status: -1, msg: '验证码错误' })
    u.password = f.password
    state.codes.delete(u.email)
    json(res, 200, { status: 1, msg: '修改密码成功' })
  },
  async '/api/custom/get2faqrcode'(u, b, res, req) {
    if (u.twofa) return json(res, 200, { status: -1, msg: '已开启二步验证' })
    u.twofatoken = base32Encode(crypto.randomBytes(20))
    const issuer = `${state.title}(${(req.headers.host || '').split(':')[0]})`
    const uri = `otpauth://totp/${encodeURIComponent(issuer + ':' + u.username)}?secret=${u.twofatoken}&issuer=${issuer}&algorithm=SHA1&digits=6&period=30`
    const data = await QRCode.toDataURL(uri, { errorCorrectionLevel: 'M', margin: 0, width: 200 })
    json(res, 200, { status: 1, msg: '获取成功', data })
  },
  async '/api/custom/confirm2facode'(u, b, res) {
    if (typeof b.code !== 'string' || b.code.length !== 6) return json(res, 200, { status: -1, msg: '验证码错误' })
    if (u.twofa) return json(res, 200, { status: -1, msg: '已开启二步验证' })
    if (totp(u.twofatoken) !== b.code) return json(res, 200, { status: -1, msg: '验证码错误' })
    u.twofa = 1
    json(res, 200, { status: 1, msg: '验证成功' })
  },
  async '/api/custom/close2facode'(u, b, res) {
    if (typeof b.code !== 'string' || b.code.length !== 6) return json(res, 200, { status: -1, msg: '验证码错误' })
    if (!u.twofa) return json(res, 200, { status: -1, msg: '未开启二步验证' })
    if (totp(u.twofatoken) !== b.code) return json(res, 200, { status: -1, msg: '验证码错误' })
    u.twofa = 0
    u.twofatoken = ''
    json(res, 200, { status: 1, msg: '关闭成功' })
  },
}

const ENTRY_PAGE = `<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><link rel="icon" href="/assets/favicon.ico">
<meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Dravonet</title>
<script type="module" crossorigin src="/assets/assets/index.js"></script><link rel="stylesheet" href="/assets/assets/index.css">
</head><body><div id="app"></div></body></html>`

function readBody(req) {
  return new Promise((resolve) => {
    const parts = []
    req.on('data', (c) => parts.push(c))
    req.on('end', () => resolve(Buffer.concat(parts)))
  })
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x')
  const p = url.pathname
  if (req.method === 'GET' && p.startsWith('/assets/assets/')) {
    const file = path.join(ASSETS, path.normalize(p.slice('/assets/assets/'.length)).replace(/^(\.\.[/\\])+/, ''))
    if (!file.startsWith(ASSETS) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404)
      return res.end()
    }
    const type = file.endsWith('.js') ? 'application/javascript' : file.endsWith('.css') ? 'text/css' : 'application/octet-stream'
    res.writeHead(200, { 'Content-Type': type })
    return res.end(fs.readFileSync(file))
  }
  if (req.method === 'GET' && state.avatars.has(p)) {
    res.writeHead(200, { 'Content-Type': 'image/png' })
    return res.end(state.avatars.get(p))
  }
  const raw = await readBody(req)
  if (req.method === 'PUT' && p === '/api/custom/uploadavatar') {
    const v = validToken(tokenOf(req))
    if (!v) return json(res, 401, { status: 401, msg: 'Token失效' })
    const rel = `/avatar/mock-${crypto.randomBytes(8).toString('hex')}.png`
    state.avatars.set(rel, raw)
    v.user.avatar = rel
    return json(res, 200, { status: 1, msg: '上传成功', data: rel })
  }
  if (req.method === 'POST' && (open[p] || guarded[p])) {
    let body
    try {
      body = raw.length ? JSON.parse(raw.toString('utf8')) : {}
      if (typeof body !== 'object' || body === null || Array.isArray(body)) throw new Error('not an object')
    } catch (e) {
      return json(res, 400, { status: -1, msg: '参数错误' })
    }
    if (open[p]) return open[p](req, body, res)
    const v = validToken(tokenOf(req))
    if (!v) return json(res, 401, { status: 401, msg: 'Token失效' })
    return guarded[p](v.user, body, res, req)
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
  res.end(ENTRY_PAGE)
})

const wss = new WebSocketServer({ noServer: true, handleProtocols: (protocols) => [...protocols][0] || false })
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x')
  const token = (req.headers['sec-websocket-protocol'] || '') || url.searchParams.get('token') || ''
  if (url.pathname !== '/ws' || !validToken(token, false)) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\n404 page not found')
    return
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('message', (data) => {
      let frame = {}
      try {
        frame = JSON.parse(data.toString())
      } catch (e) {
        frame = {}
      }
      if (frame.type === 'ping') ws.send(JSON.stringify({ type: 'pong', data: { login: true, nosynclist: true } }))
    })
  })
})

server.listen(PORT, '127.0.0.1', () => console.log(`系统启动成功,监听端口:${server.address().port}`))
