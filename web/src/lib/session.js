import { reactive } from 'vue'
import { checkToken, getDeviceList, deleteDevice } from '@/api/account'
import { setToken, clearToken, getToken, onUnauthorized } from '@/api/http'
import { socket } from './socket'
import { deviceId } from './device'

// What the browser knows about the server and the person using it. Filled by the
// token check at start-up and by every sign-in reply.
export const session = reactive({
  ready: false,
  // Before installation the token check answers status 2.
  installNeeded: false,
  install: { domain_title: '', auth_admin_user: '' },
  signedIn: false,
  user: null,
  drivelist: [],
  domaintitle: '',
  domainurl: '',
  version: '',
  copyright: '',
  notice: null,
  canaria2: false,
  canalbum: false,
  expire: '',
  // The login page's keys (registration switch, directory sign-in, outside sign-in).
  loginPage: { reguser: '0', canldap: false, ldapdefault: false, canwechatlogin: false, canworkwxlogin: false, workwx: { appid: '', agentid: '' } },
})

let refreshTimer = null
let expiredListener = null

// Informs the router when the server ended the session (a refused token).
export function onSessionExpired(fn) {
  expiredListener = fn
}

onUnauthorized((msg) => {
  if (!session.signedIn) return
  signOut()
  if (expiredListener) expiredListener(msg)
})

function scheduleRefresh() {
  clearTimeout(refreshTimer)
  // Renew at half of the remaining life, at most every six hours and at least a
  // minute apart; the server renews only unexpired tokens.
  let wait = 6 * 3600 * 1000
  const end = Date.parse(session.expire)
  if (!Number.isNaN(end)) wait = Math.min(wait, Math.max(60 * 1000, (end - Date.now()) / 2))
  refreshTimer = setTimeout(refresh, wait)
}

async function refresh() {
  try {
    const reply = await checkToken()
    if (reply.status === 1) applySession(reply)
    else {
      signOut()
      if (expiredListener) expiredListener(reply.msg || '登录失效')
    }
  } catch (e) {
    // The server could not be reached; try again later with the same token.
    scheduleRefresh()
  }
}

function applyLoginPage(reply) {
  for (const k of ['domaintitle', 'domainurl', 'version', 'copyright']) {
    if (reply[k] !== undefined) session[k] = reply[k]
  }
  session.loginPage = {
    reguser: reply.reguser ?? '0',
    canldap: !!reply.canldap,
    ldapdefault: !!reply.ldapdefault,
    canwechatlogin: !!reply.canwechatlogin,
    canworkwxlogin: !!reply.canworkwxlogin,
    workwx: { appid: reply.workwx?.appid || '', agentid: reply.workwx?.agentid || '' },
  }
}

// A session reply: login, registration or token check.
export function applySession(reply) {
  if (reply.token) setToken(reply.token)
  session.user = reply.data || null
  session.drivelist = reply.drivelist || []
  for (const k of ['domaintitle', 'domainurl', 'version', 'copyright', 'expire']) {
    if (reply[k] !== undefined) session[k] = reply[k]
  }
  session.notice = reply.notice || null
  session.canaria2 = !!reply.canaria2
  if (reply.canalbum !== undefined) session.canalbum = !!reply.canalbum
  session.installNeeded = false
  session.signedIn = true
  socket.start()
  scheduleRefresh()
}

export function endSession() {
  clearTimeout(refreshTimer)
  socket.stop()
  clearToken()
  session.signedIn = false
  session.user = null
  session.drivelist = []
}

// Asks the server who we are. Answers nothing; the session tells the outcome.
// The token check's signed-out answer that the entry page carries when the browser brought no
// session cookie; taken once, so that a later check (after a sign-out) asks the server.
function pageReply() {
  const el = document.getElementById('dravo-session')
  if (!el) return null
  el.remove()
  try {
    const reply = JSON.parse(el.textContent)
    return reply && typeof reply === 'object' ? reply : null
  } catch (e) {
    return null
  }
}

export async function bootstrap() {
  // Without a token of its own the browser has no session: the page's answer is the server's.
  const carried = pageReply()
  const reply = (!getToken() && carried) || (await checkToken())
  if (reply.status === 2) {
    session.installNeeded = true
    session.install = {
      domain_title: reply.domain_title || '',
      auth_admin_user: reply.auth_admin_user || '',
    }
    endSession()
  } else if (reply.status === 1) {
    applySession(reply)
  } else {
    session.installNeeded = false
    if (getToken()) endSession()
    applyLoginPage(reply)
  }
  session.ready = true
}

// Ends the session in this browser; the next navigation asks the server again for
// what the sign-in page needs.
export function signOut() {
  endSession()
  session.ready = false
}

// Signs this browser out on the server first: its device row goes, so the token (and any copy of
// it) stops working at once. The session ends here whether or not the server could be reached.
export async function signOutOfServer() {
  try {
    const reply = await getDeviceList()
    const row = (reply.data || []).find((r) => r.deviceid === deviceId())
    if (row) await deleteDevice(row.id)
  } catch (e) {
    // Signed out here all the same; the token lapses by itself.
  }
  signOut()
}

export function defaultDrive() {
  return session.drivelist.length ? session.drivelist[0] : null
}
