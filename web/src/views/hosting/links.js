// The link texts of hosted pictures. The public address is the site, "/tc/", the serial and the
// name; each format escapes the name for where the text is pasted, so a name cannot end the
// address, the attribute or the Markdown bracket it sits in.

export const FORMATS = ['Markdown', 'HTML', 'URL', 'UBB']

// Percent-encodes one path segment, including the characters encodeURIComponent leaves alone
// (' ( ) ! *), which would end a Markdown target or an HTML attribute.
export function pathSegment(name) {
  return encodeURIComponent(String(name)).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())
}

export function publicLink(site, sn, name) {
  return `${String(site).replace(/\/+$/, '')}/tc/${pathSegment(sn)}/${pathSegment(name)}`
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
const htmlText = (s) => String(s).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c])
// Markdown's alternative text: brackets, parentheses and the backslash itself are escaped.
const markdownText = (s) => String(s).replace(/[\\[\]()]/g, (c) => '\\' + c)

// One hosted picture ({sn, name}) as text in `format`; an unknown format gives the address.
export function linkText(format, site, file) {
  const link = publicLink(site, file.sn, file.name)
  switch (format) {
    case 'Markdown':
      return `![${markdownText(file.name)}](${link})`
    case 'HTML':
      return `<img src='${link}' alt='${htmlText(file.name)}' />`
    case 'UBB':
      return `[img]${link}[/img]`
    default:
      return link
  }
}

// The texts of several pictures, one per line.
export function linkTexts(format, site, files) {
  return files.map((f) => linkText(format, site, f)).join('\n')
}
