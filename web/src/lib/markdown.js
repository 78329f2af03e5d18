// The one markdown renderer of the browser application. Everything written by a
// user or returned by a model goes through here before it reaches a page:
// markdown-it never passes raw HTML (html: false) and keeps its link check
// (javascript:, vbscript:, file: and non-image data: addresses are dropped), and
// DOMPurify then cleans what markdown-it produced, so a hole in one is covered by
// the other. Use the result only with v-html on an element styled "markdown-body".
import MarkdownIt from 'markdown-it'
import taskLists from 'markdown-it-task-lists'
import anchor from 'markdown-it-anchor'
import DOMPurify from 'dompurify'

// Heading anchors as the document sites and notes link to them: lower case, blanks
// become "-", everything else (Chinese included) is kept and percent-encoded by
// the browser when followed.
export function slugify(text) {
  return String(text).trim().toLowerCase().replace(/\s+/g, '-')
}

function build({ anchors }) {
  const md = new MarkdownIt({ html: false, linkify: true, breaks: true, typographer: false })
  md.use(taskLists, { enabled: false })
  if (anchors) md.use(anchor, { slugify, tabIndex: false })
  // Links leave the application in a new tab and carry no opener or referrer.
  const defaultLinkOpen = md.renderer.rules.link_open
    || ((tokens, idx, options, env, self) => self.renderToken(tokens, idx, options))
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    const href = tokens[idx].attrGet('href') || ''
    if (!href.startsWith('#')) {
      tokens[idx].attrSet('target', '_blank')
      tokens[idx].attrSet('rel', 'noopener noreferrer')
    }
    return defaultLinkOpen(tokens, idx, options, env, self)
  }
  return md
}

const plain = build({ anchors: false })
const withAnchors = build({ anchors: true })

const purifyOptions = {
  USE_PROFILES: { html: true },
  ADD_ATTR: ['target'],
  FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select'],
}

let hooked = false
function purify(html) {
  if (!hooked) {
    // The disabled checkboxes of task lists are the only inputs a rendering may hold.
    DOMPurify.addHook('uponSanitizeElement', (node, data) => {
      if (data.tagName === 'input' && !(node.getAttribute('type') === 'checkbox' && node.hasAttribute('disabled'))) {
        node.remove()
      }
    })
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.getAttribute('target') === '_blank') node.setAttribute('rel', 'noopener noreferrer')
    })
    hooked = true
  }
  return DOMPurify.sanitize(html, purifyOptions)
}

// Renders markdown to sanitised HTML. `anchors: true` gives headings ids for a
// table of contents (see headings()).
export function renderMarkdown(source, { anchors = false } = {}) {
  const md = anchors ? withAnchors : plain
  return purify(md.render(String(source ?? '')))
}

// The headings of a text as a table of contents: [{ level, text, id }], with the
// ids renderMarkdown(…, { anchors: true }) gives them.
export function headings(source) {
  const tokens = withAnchors.parse(String(source ?? ''), {})
  const out = []
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i]
    if (t.type !== 'heading_open') continue
    const inline = tokens[i + 1]
    const text = inline && inline.type === 'inline' ? inline.content : ''
    out.push({ level: Number(t.tag.slice(1)), text, id: t.attrGet('id') || slugify(text) })
  }
  return out
}

// Cuts a text before every heading line ("# ...") that lies outside a code fence. A heading
// ends whatever block came before it, so the pieces render to what the whole text renders to,
// except where link reference definitions reach from one piece into another: such a text
// stays in one piece.
function splitSections(source) {
  if (/^ {0,3}\[[^\]\n]+\]:/m.test(source)) return [source]
  const lines = source.split('\n')
  const out = []
  let start = 0
  let fence = null
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    const open = /^ {0,3}(`{3,}|~{3,})/.exec(line)
    if (fence) {
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length && !line.trim().slice(open[1].length).trim()) fence = null
      continue
    }
    if (open && !(open[1][0] === '`' && line.slice(line.indexOf(open[1]) + open[1].length).includes('`'))) {
      fence = open[1]
      continue
    }
    if (i > start && /^ {0,3}#{1,6}(\s|$)/.test(line)) {
      out.push(lines.slice(start, i).join('\n'))
      start = i
    }
  }
  out.push(lines.slice(start).join('\n'))
  return out
}

// A live preview that keeps up with typing in a long text: the text is cut into sections at
// its headings and only the sections that changed since the last call are rendered again.
// Each call answers [{ key, html }] in order; equal sections keep their key, so a list keyed
// by it leaves their elements alone.
export function sectionRenderer(options = {}) {
  let cache = new Map()
  return (source) => {
    const next = new Map()
    const seen = new Map()
    const parts = splitSections(String(source ?? '')).map((text) => {
      const n = (seen.get(text) || 0) + 1
      seen.set(text, n)
      let html = next.get(text)
      if (html === undefined) html = cache.get(text)
      if (html === undefined) html = renderMarkdown(text, options)
      next.set(text, html)
      return { key: n + '\u0000' + text, html }
    })
    cache = next
    return parts
  }
}
