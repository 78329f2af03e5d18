// Names for the controls that the component library draws without one.
//
// Ties every form item's label to its control, so each input, box, switch and picker is named
// by the text beside it. A form item whose field takes no `name` draws its label with no
// target; this links them once they are on the page (and again when a control is swapped):
// an input or text area gets the label's `for`, any other control (switch, picker, number box)
// an `aria-labelledby` to the label. A control that is named already is left alone.
let seq = 0
const CONTROL = 'input:not([type=hidden]):not([type=file]):not([type=radio]):not([type=checkbox]), textarea, [role=switch], [role=combobox], [role=radiogroup], [role=spinbutton]'

function named(el) {
  return el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby') || (el.id && document.querySelector(`label[for="${CSS.escape(el.id)}"]`))
}

function link(item) {
  const label = item.querySelector(':scope > .ant-row > .ant-form-item-label > label, :scope > .ant-form-item-row > .ant-form-item-label > label')
  if (!label || !label.textContent.trim()) return
  const control = item.querySelector(`.ant-form-item-control ${CONTROL.split(', ').join(', .ant-form-item-control ')}`)
  if (!control || named(control)) return
  if (!label.id) label.id = `dravo-label-${++seq}`
  const native = control.matches('input, textarea')
  if (native && !control.id) control.id = `dravo-field-${seq}`
  if (native && !label.htmlFor) label.htmlFor = control.id
  else control.setAttribute('aria-labelledby', label.id)
}

// A picker outside a form item (a filter, the page size of a table) is named by its
// placeholder or, for a table's page size, by what it sets.
function namePicker(input) {
  if (named(input)) return
  const select = input.closest('.ant-select')
  if (!select) return
  const hint = select.closest('.ant-pagination') ? '每页条数' : select.dataset.label || (select.querySelector('.ant-select-selection-placeholder') || {}).textContent || ''
  if (hint.trim()) input.setAttribute('aria-label', hint.trim())
}

// A date box outside a form item is named by its placeholder (or the date it shows).
function nameDateBox(input) {
  if (named(input)) return
  const hint = input.getAttribute('placeholder') || input.getAttribute('title') || ''
  if (hint.trim()) input.setAttribute('aria-label', hint.trim())
}

// A progress bar is named by what it measures where the screen says so (`data-label` on the bar
// or its holder), else as a progress.
function nameProgress(bar) {
  if (named(bar)) return
  const holder = bar.closest('[data-label]')
  bar.setAttribute('aria-label', holder ? holder.dataset.label : '进度')
}

// A table that scrolls sideways (a narrow window) is reached by Tab even when it holds nothing to
// focus, so that the keyboard can scroll it.
const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]'
function scrollableByKeyboard(el) {
  if (el.hasAttribute('tabindex') || el.scrollWidth <= el.clientWidth || el.querySelector(FOCUSABLE)) return
  el.setAttribute('tabindex', '0')
}

// The library's tree says "tree" of a list whose entries are no tree items (and holds its
// keyboard helper inside it): the list is left without the role.
function plainTree(el) {
  if (!el.querySelector('[role=treeitem]')) el.removeAttribute('role')
}

// A closed picker points at its list and its active option before they are drawn, and says it is
// closed by leaving "aria-expanded" out: it says "false", and each pointer waits (kept aside)
// until its target is on the page.
const POINTERS = ['aria-controls', 'aria-owns', 'aria-activedescendant']
function pointAtList(input) {
  if (!input.hasAttribute('aria-expanded')) input.setAttribute('aria-expanded', 'false')
  for (const attr of POINTERS) {
    const kept = `data-a11y-${attr}`
    const now = input.getAttribute(attr)
    if (now && !document.getElementById(now)) {
      input.setAttribute(kept, now)
      input.removeAttribute(attr)
    } else if (!now && input.hasAttribute(kept) && document.getElementById(input.getAttribute(kept))) {
      input.setAttribute(attr, input.getAttribute(kept))
      input.removeAttribute(kept)
    }
  }
}

// The sort arrows of a table's column heads are pictures of the head's own sort button.
function hideSorterIcons(el) {
  el.setAttribute('aria-hidden', 'true')
}

// A dialog whose focused control went away (an "add" button that became a tag, a row that was
// removed) would leave the focus on the page behind it, where Tab and Escape no longer reach the
// dialog: the focus goes back to the open dialog instead.
function keepFocusInDialog() {
  if (document.activeElement && document.activeElement !== document.body) return
  const open = [...document.querySelectorAll('.ant-modal-wrap')].filter((w) => w.getClientRects().length && getComputedStyle(w).display !== 'none')
  const wrap = open[open.length - 1]
  if (wrap) (wrap.querySelector('.ant-modal > div[tabindex]') || wrap).focus({ preventScroll: true })
}

export function linkLabels(root = document.body) {
  let queued = false
  const scan = () => {
    queued = false
    root.querySelectorAll('.ant-form-item').forEach(link)
    root.querySelectorAll('.ant-select input[role=combobox]').forEach((input) => (namePicker(input), pointAtList(input)))
    root.querySelectorAll('.ant-table-column-sorter-inner:not([aria-hidden])').forEach(hideSorterIcons)
    root.querySelectorAll('.ant-picker input').forEach(nameDateBox)
    root.querySelectorAll('[role=progressbar]').forEach(nameProgress)
    root.querySelectorAll('.ant-tree[role=tree]').forEach(plainTree)
    root.querySelectorAll('.ant-table-content').forEach(scrollableByKeyboard)
    keepFocusInDialog()
  }
  new MutationObserver(() => {
    if (!queued) {
      queued = true
      requestAnimationFrame(scan)
    }
  }).observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-expanded'] })
  scan()
}
