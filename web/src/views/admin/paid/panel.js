import { ref } from 'vue'
import { message } from 'ant-design-vue'

// What the paid-service panels share: a list that knows when the rules refuse it (the server's
// guard answers 403 for a route the administrator was not granted), and an action that reports
// the server's message.
export function useList(fetch) {
  const rows = ref([])
  const total = ref(0)
  const denied = ref(false)
  const loading = ref(false)
  async function load() {
    loading.value = true
    try {
      const reply = await fetch()
      rows.value = Array.isArray(reply.data) ? reply.data : []
      total.value = reply.total || 0
      denied.value = false
      return reply
    } catch (e) {
      if (e.reply && e.reply.status === 403) denied.value = true
      else message.error(e.message)
      return null
    } finally {
      loading.value = false
    }
  }
  return { rows, total, denied, loading, load }
}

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
