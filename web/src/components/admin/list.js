import { ref, reactive } from 'vue'
import { message } from 'ant-design-vue'
import { orderOf } from './units'

// A table's rows read page by page: the page, its size and the sort order the request carries,
// the total the server gives, and whether the rules refuse the list (the server's guard answers
// 403 for a route the administrator was not granted). `fetch` gets the page, limit and order keys
// and adds the table's own filters. With `noteDenied` off a refusal is told like any other failure.
export function useList(fetch, { limit = 20, noteDenied = true } = {}) {
  const rows = ref([])
  const total = ref(0)
  const denied = ref(false)
  const loading = ref(false)
  const paging = reactive({ page: 1, limit })
  const order = ref({ order_by: '', order_direction: '' })
  async function load() {
    loading.value = true
    try {
      const reply = await fetch({ page: paging.page, limit: paging.limit, ...order.value })
      rows.value = Array.isArray(reply.data) ? reply.data : []
      total.value = reply.total || 0
      denied.value = false
      return reply
    } catch (e) {
      if (noteDenied && e.reply && e.reply.status === 403) denied.value = true
      else message.error(e.message)
      return null
    } finally {
      loading.value = false
    }
  }
  // A new search starts at the first page.
  function search() {
    paging.page = 1
    return load()
  }
  // The table's own paging and sorting.
  function onTable(pag, _filters, sorter) {
    paging.page = pag.current
    paging.limit = pag.pageSize
    order.value = orderOf(sorter)
    return load()
  }
  return { rows, total, denied, loading, load, paging, order, search, onTable }
}
