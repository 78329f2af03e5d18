// The payment poll: asks `check()` every `every` ms whether the payment arrived, one request at a
// time. It ends by itself when the payment is confirmed (`onPaid`), when the server says the order
// is no longer waiting (`onGone` with its message: cancelled, deleted, not this buyer's), or after
// `limit` ms (`onTimeout`); `stop()` ends it at once (the dialog closed). A failed request is
// retried at the next turn.
export const POLL_EVERY = 3000
export const POLL_LIMIT = 10 * 60 * 1000
const WAITING = '未支付'

export function startPoll({ check, onPaid, onGone = () => {}, onTimeout = () => {}, every = POLL_EVERY, limit = POLL_LIMIT }) {
  let timer = null
  let stopped = false
  const deadline = Date.now() + limit
  const end = () => {
    stopped = true
    clearTimeout(timer)
  }
  async function turn() {
    if (stopped) return
    if (Date.now() >= deadline) {
      end()
      return onTimeout()
    }
    let reply = null
    try {
      reply = await check()
    } catch (e) {
      reply = null
    }
    if (stopped) return
    if (reply && reply.status === 1) {
      end()
      return onPaid(reply)
    }
    if (reply && reply.msg && reply.msg !== WAITING) {
      end()
      return onGone(reply.msg)
    }
    timer = setTimeout(turn, every)
  }
  timer = setTimeout(turn, every)
  return { stop: end, get running() { return !stopped } }
}
