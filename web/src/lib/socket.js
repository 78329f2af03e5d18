import { ref } from 'vue'
import { getToken } from '@/api/http'

const PING_AFTER_MS = 3000
const DEAD_AFTER_MS = 3000
const RECONNECT_AFTER_MS = 4000

// The connection to "/ws" kept open while signed in. The token travels as the only
// subprotocol. A ping goes out 3 s after the connection opens and 3 s after every
// frame received; when nothing comes back within another 3 s the connection is
// closed, and every close or error leads to a new connection 4 s later.
class Socket {
  constructor() {
    this.ws = null
    this.running = false
    this.pingTimer = null
    this.deadTimer = null
    this.reconnectTimer = null
    this.handlers = new Map()
    this.state = ref('closed')
  }

  // Later screens subscribe to frame types ("filesync", "chatmsg", ...).
  on(type, fn) {
    if (!this.handlers.has(type)) this.handlers.set(type, new Set())
    this.handlers.get(type).add(fn)
    return () => this.handlers.get(type).delete(fn)
  }

  // Sends a frame on the open connection; false when there is none, so the
  // caller can tell the person instead of losing the frame silently.
  send(frame) {
    const ws = this.ws
    if (!ws || ws.readyState !== WebSocket.OPEN) return false
    ws.send(JSON.stringify(frame))
    return true
  }

  start() {
    if (this.running) return
    this.running = true
    this.open()
  }

  stop() {
    this.running = false
    this.clearTimers()
    clearTimeout(this.reconnectTimer)
    if (this.ws) {
      const ws = this.ws
      this.ws = null
      ws.onclose = ws.onerror = ws.onmessage = ws.onopen = null
      ws.close()
    }
    this.state.value = 'closed'
  }

  url() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:'
    return `${scheme}//${location.host}/ws`
  }

  open() {
    const token = getToken()
    if (!this.running || !token) return
    let ws
    try {
      ws = new WebSocket(this.url(), [token])
    } catch (e) {
      this.scheduleReconnect()
      return
    }
    this.ws = ws
    this.state.value = 'connecting'
    ws.onopen = () => {
      this.state.value = 'open'
      this.armPing()
    }
    ws.onmessage = (ev) => {
      this.armPing()
      let frame = null
      try {
        frame = JSON.parse(ev.data)
      } catch (e) {
        return
      }
      this.dispatch(frame)
    }
    ws.onerror = () => {
      // A close event follows every error; the reconnect happens there.
    }
    ws.onclose = () => {
      if (this.ws === ws) this.ws = null
      this.state.value = 'closed'
      this.clearTimers()
      this.scheduleReconnect()
    }
  }

  dispatch(frame) {
    const type = frame && frame.type
    for (const key of [type, '*']) {
      const set = this.handlers.get(key)
      if (set) for (const fn of set) fn(frame)
    }
  }

  armPing() {
    this.clearTimers()
    this.pingTimer = setTimeout(() => {
      const ws = this.ws
      if (!ws || ws.readyState !== WebSocket.OPEN) return
      ws.send(JSON.stringify({ type: 'ping' }))
      this.deadTimer = setTimeout(() => ws.close(), DEAD_AFTER_MS)
    }, PING_AFTER_MS)
  }

  clearTimers() {
    clearTimeout(this.pingTimer)
    clearTimeout(this.deadTimer)
  }

  scheduleReconnect() {
    if (!this.running) return
    clearTimeout(this.reconnectTimer)
    this.reconnectTimer = setTimeout(() => this.open(), RECONNECT_AFTER_MS)
  }
}

export const socket = new Socket()
