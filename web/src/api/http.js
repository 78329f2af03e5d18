// One way to speak to the server. Every JSON route answers an envelope with
// "status" and "msg" (a few failures use "code" and "message"); callers get the
// reply object and decide what a status means for them.

const TOKEN_KEY = 'token'

// The partner's embedded page keeps its token in this tab's session storage only: never
// in a cookie, in localStorage or in an address it makes.
let tabOnly = false
export function keepTokenInTab() {
  tabOnly = true
}

export function getToken() {
  if (tabOnly) return sessionStorage.getItem(TOKEN_KEY) || ''
  return localStorage.getItem(TOKEN_KEY) || ''
}

// The token goes both to localStorage (for the Authorization header and the
// websocket) and to the cookie "token", which the server reads where a browser
// arrives by redirection and sends no header.
export function setToken(token) {
  if (!token) return clearToken()
  if (tabOnly) return sessionStorage.setItem(TOKEN_KEY, token)
  localStorage.setItem(TOKEN_KEY, token)
  document.cookie = `token=${encodeURIComponent(token)}; path=/; SameSite=Strict`
}

export function clearToken() {
  if (tabOnly) return sessionStorage.removeItem(TOKEN_KEY)
  localStorage.removeItem(TOKEN_KEY)
  document.cookie = 'token=; path=/; max-age=0; SameSite=Strict'
}

// Keys the page adds to the body of every JSON request it sends (the partner page's
// project folder, by which the server confines a project token).
let everyBody = {}
export function addToEveryRequest(fields) {
  everyBody = { ...fields }
}

export class ApiError extends Error {
  constructor(msg, reply = null, httpStatus = 0) {
    super(msg)
    this.reply = reply
    this.httpStatus = httpStatus
  }
}

let unauthorizedHandler = null

// Called when a protected route refuses the token (HTTP 401), so the session can
// end and the person is sent to the sign-in page.
export function onUnauthorized(fn) {
  unauthorizedHandler = fn
}

export function replyMessage(reply, fallback = '操作失败') {
  if (!reply) return fallback
  return reply.msg || reply.message || fallback
}

async function send(path, init) {
  const headers = { ...(init.headers || {}) }
  const token = getToken()
  if (token) headers.Authorization = 'Bearer ' + token
  let res
  try {
    res = await fetch(path, { ...init, headers, credentials: 'same-origin' })
  } catch (e) {
    throw new ApiError('无法连接服务器，请检查网络')
  }
  const text = await res.text()
  let reply = null
  try {
    reply = text ? JSON.parse(text) : null
  } catch (e) {
    reply = null
  }
  if (res.status === 401) {
    if (unauthorizedHandler) unauthorizedHandler(replyMessage(reply, '请重新登录'))
    throw new ApiError(replyMessage(reply, '请重新登录'), reply, 401)
  }
  if (!reply || typeof reply !== 'object') {
    throw new ApiError(`服务器返回了无法识别的数据 (HTTP ${res.status})`, null, res.status)
  }
  return reply
}

// POST a JSON body; answers the reply whatever its status.
export function post(path, body = {}) {
  return send(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body && typeof body === 'object' && !Array.isArray(body) ? { ...body, ...everyBody } : body),
  })
}

// PUT raw bytes (the avatar upload).
export function putBlob(path, blob) {
  return send(path, {
    method: 'PUT',
    headers: { 'Content-Type': blob.type || 'application/octet-stream' },
    body: blob,
  })
}

// POST and require status 1; anything else becomes an ApiError carrying the
// server's own message.
export async function call(path, body = {}) {
  const reply = await post(path, body)
  if (reply.status !== 1) throw new ApiError(replyMessage(reply), reply)
  return reply
}
