export function formatTime(unix) {
  if (!unix) return '-'
  const d = new Date(Number(unix) * 1000)
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

export function formatSize(bytes) {
  let n = Number(bytes) || 0
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']
  let i = 0
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024
    i++
  }
  // Number() drops the fraction's trailing zeros only: 200 stays 200, 1.50 becomes 1.5.
  return (i === 0 ? n : Number(n.toFixed(n >= 100 ? 0 : 2))) + ' ' + units[i]
}

export const EMAIL_PATTERN = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$/
