import { reactive } from 'vue'

// The administrator's own pictures, as the page told them: for each that exists, the time it was
// last replaced. The small and big logos stand in the frame's corner, the sign-in logo above the
// sign-in form and the site icon in the browser's tab, each in place of the built-in mark.
const FILES = { favicon: 'favicon.ico', logobig: 'logobig.png', logomin: 'logomin.png', loginlogo: 'loginlogo.png' }

function fromPage() {
  const el = document.getElementById('dravo-branding')
  try {
    const told = el ? JSON.parse(el.textContent) : null
    return told && typeof told === 'object' ? told : {}
  } catch (e) {
    return {}
  }
}

export const branding = reactive(fromPage())

// The address of a custom picture, or '' when the site has none of that kind. The time in it
// makes the browser fetch a picture that was replaced.
export function pictureUrl(key) {
  const at = branding[key]
  return at && FILES[key] ? `/static/${FILES[key]}?v=${at}` : ''
}

function showIcon() {
  const url = pictureUrl('favicon')
  if (!url) return
  let link = document.querySelector('link[rel="icon"]')
  if (!link) {
    link = document.createElement('link')
    link.rel = 'icon'
    document.head.appendChild(link)
  }
  if (link.getAttribute('href') !== url) link.setAttribute('href', url)
}

// A picture just uploaded shows at once, in this page and in the tab's icon.
export function pictureReplaced(key) {
  branding[key] = Date.now()
  if (key === 'favicon') showIcon()
}
