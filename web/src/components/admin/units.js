// Capacities travel as a whole number and a unit: "MB", "GB" and "TB" are shifts of
// 20, 30 and 40 bits. A stored byte count is shown in the largest unit that
// divides it.
export const UNITS = ['MB', 'GB', 'TB']
const SHIFT = { MB: 20, GB: 30, TB: 40 }

export function toBytes(capacity, unit) {
  return Number(capacity) * 2 ** (SHIFT[unit] ?? 20)
}

export function splitBytes(bytes) {
  const n = Number(bytes) || 0
  for (const unit of ['TB', 'GB']) {
    const size = 2 ** SHIFT[unit]
    if (n >= size && n % size === 0) return { capacity: n / size, unit }
  }
  return { capacity: Math.round(n / 2 ** 20), unit: 'MB' }
}

// Table sort state to the list requests' order keys.
export function orderOf(sorter) {
  if (!sorter || !sorter.order || !sorter.field) return { order_by: '', order_direction: '' }
  return { order_by: String(sorter.field), order_direction: sorter.order === 'ascend' ? 'ascend' : 'descend' }
}
