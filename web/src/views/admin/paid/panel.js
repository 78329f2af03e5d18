import { message } from 'ant-design-vue'

// What the paid-service panels share: the paged list that knows when the rules refuse it, and an
// action that reports the server's message.
export { useList } from '@/components/admin/list'

export async function act(fn, after) {
  try {
    const reply = await fn()
    message.success(reply.msg)
    if (after) await after()
    return true
  } catch (e) {
    message.error(e.message)
    return false
  }
}

export const days = (seconds) => Math.round((Number(seconds) || 0) / 86400)
