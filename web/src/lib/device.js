// The browser's device identity for sign-in. The id lives in localStorage, so every
// tab of this browser signs in as the same device and one device row stands for it.
const DEVICE_KEY = 'dravo_deviceid'

function randomHex(bytes) {
  const buf = new Uint8Array(bytes)
  crypto.getRandomValues(buf)
  return Array.from(buf, (b) => b.toString(16).padStart(2, '0')).join('')
}

export function deviceId() {
  let id = localStorage.getItem(DEVICE_KEY)
  if (!id) {
    id = randomHex(16)
    localStorage.setItem(DEVICE_KEY, id)
  }
  return id
}

function browserName(ua) {
  const known = [
    [/Edg\//, 'Edge'],
    [/OPR\//, 'Opera'],
    [/Firefox\//, 'Firefox'],
    [/Chrom(e|ium)\//, 'Chrome'],
    [/Safari\//, 'Safari'],
  ]
  for (const [re, name] of known) if (re.test(ua)) return name
  return '浏览器'
}

function systemName(ua) {
  if (/Windows/.test(ua)) return 'Windows'
  if (/Android/.test(ua)) return 'Android'
  if (/iPhone|iPad/.test(ua)) return 'iOS'
  if (/Mac OS X/.test(ua)) return 'macOS'
  if (/Linux/.test(ua)) return 'Linux'
  return ''
}

// The fields every sign-in request carries. "web" makes the server file the row
// under the web kind.
export function deviceFields() {
  const ua = navigator.userAgent || ''
  const sys = systemName(ua)
  const name = (browserName(ua) + (sys ? ' · ' + sys : '')).slice(0, 60)
  return { deviceid: deviceId(), devicename: name, devicearch: 'web' }
}
