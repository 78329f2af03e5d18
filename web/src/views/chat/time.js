// A message time (Unix seconds): the clock for today, the date otherwise.
export function formatTime(seconds) {
  const n = Number(seconds)
  if (!n) return ''
  const d = new Date(n * 1000)
  const pad = (v) => String(v).padStart(2, '0')
  const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}`
  if (d.toDateString() === new Date().toDateString()) return clock
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock}`
}
