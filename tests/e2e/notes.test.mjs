// The notes screen against the real server: a note written with its day and feel lands in
// that day's month, is found by its title and not in another month, is edited and deleted;
// a note holding a script, an img onerror and a "javascript:" link renders none of them
// live. The live preview of a 1 MiB note is timed (printed, never asserted) beside
// markdown-it rendering the same text in node.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'
import { startServer, startBrowser, shotsDir, repoRoot, stepsInOrder } from './harness.mjs'
import { toastOf } from './support.mjs'
import { HOSTILE, assertInert } from './hostile.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }

describe('notes (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  const replies = []

  before(async () => {
    server = await startServer()
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(20000)
    page.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/')) return
      const body = await res.text().catch(() => '')
      replies.push(`${res.request().method()} ${new URL(res.url()).pathname} -> ${res.status()} ${body.slice(0, 300)}`)
      if (replies.length > 10) replies.shift()
    })
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (browser) await browser.stop()
    if (server) await server.stop()
  })

  const { step, failed } = stepsInOrder(it, { shot, page: () => page, replies })
  // `fullPage` false keeps to the window: a whole page around a 1 MiB preview takes long to paint.
  async function shot(name, { fullPage = true } = {}) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'notes-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage }).catch(() => {})
    return file
  }
  const toast = (text) => toastOf(page, text)
  const editor = () => page.locator('.ant-modal-content:visible', { has: page.locator('[data-test=note-preview]') })
  const item = (title) => page.locator('[data-test=note-item]', { hasText: title })
  const monthInput = () => page.locator('.notes-bar .ant-picker input')
  const pad = (n) => String(n).padStart(2, '0')
  // The first day of last month: a note there moves the month view away from today's.
  const now = new Date()
  const lastMonth = new Date(now.getFullYear(), now.getMonth() - 1, 1)
  const lastMonthText = `${lastMonth.getFullYear()}-${pad(lastMonth.getMonth() + 1)}`
  const day = `${lastMonthText}-03`

  async function pickDay(value) {
    const input = editor().locator('.ant-picker input')
    await input.click()
    await input.fill(value)
    await input.press('Enter')
    assert.equal(await input.inputValue(), value)
  }
  async function saveEditor(msg) {
    await editor().getByRole('button', { name: '保存' }).click()
    await toast(msg).waitFor()
    await editor().waitFor({ state: 'hidden' })
  }

  step('the administrator installs, signs in and opens the notes from the menu', async () => {
    const res = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '笔记测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await res.json()).status, 1)
    await page.goto(server.base + '/login')
    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(ADMIN.name)
    await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
    await page.locator('.frame-menu').getByText('我的笔记', { exact: true }).click()
    await page.waitForURL('**/notes')
    await page.getByText('这个月还没有笔记').waitFor()
  })

  step('a note with a day and a feel is listed in its month, found by title and absent elsewhere', async () => {
    await page.locator('[data-test=notes-new]').click()
    await editor().locator('[data-test=note-title-input]').fill('周末计划')
    await editor().locator('textarea').fill('## 要做的事\n\n- 买菜\n- **读书**')
    await pickDay(day)
    await editor().locator('.ant-radio-button-wrapper', { hasText: '开心' }).click()
    // The preview follows the text.
    await editor().locator('[data-test=note-preview] h2', { hasText: '要做的事' }).waitFor()
    await editor().locator('[data-test=note-preview] strong', { hasText: '读书' }).waitFor()
    await shot('editor')
    await saveEditor('添加成功')
    // The view moved to the note's month and lists it under its day with its feel.
    assert.equal(await monthInput().inputValue(), lastMonthText)
    await page.locator(`.notes-day[data-day="${day}"]`).locator('[data-test=note-item]', { hasText: '周末计划' }).waitFor()
    // The feel is the UI library's drawn icon, legible without an emoji font.
    const mark = item('周末计划').locator('.notes-feel')
    assert.equal(await mark.getAttribute('title'), '开心')
    assert.equal(await mark.locator('.anticon-smile svg').count(), 1)
    assert.equal((await mark.innerText()).trim(), '')
    await shot('month')

    await page.locator('[data-test=notes-next]').click()
    await page.getByText('这个月还没有笔记').waitFor()
    assert.equal(await item('周末计划').count(), 0)

    const search = page.locator('.notes-search input')
    await search.fill('计划')
    await search.press('Enter')
    await item('周末计划').waitFor()
    await search.fill('不存在的标题')
    await search.press('Enter')
    await page.getByText('没有找到笔记').waitFor()
    await page.getByRole('link', { name: '返回月份' }).click()
    await page.locator('[data-test=notes-prev]').click()
    await item('周末计划').waitFor()
  }, { part: 'notes' })

  step('a note holding a script, an img onerror and a javascript: link runs none of them', async () => {
    await page.locator('[data-test=notes-new]').click()
    await editor().locator('[data-test=note-title-input]').fill('危险')
    await editor().locator('textarea').fill(HOSTILE)
    await pickDay(day)
    await editor().locator('[data-test=note-preview] h1', { hasText: '危险的笔记' }).waitFor()
    await assertInert(page, '.ant-modal-content:visible [data-test=note-preview]')
    await saveEditor('添加成功')
    // Opened again from the list: the stored text renders as inertly.
    await item('危险').click()
    await editor().locator('[data-test=note-preview] h1', { hasText: '危险的笔记' }).waitFor()
    await assertInert(page, '.ant-modal-content:visible [data-test=note-preview]')
    await shot('hostile')
    await editor().getByRole('button', { name: '取消' }).click()
    await editor().waitFor({ state: 'hidden' })
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
  }, { part: 'notes' })

  step('a note is edited in place and deleted', async () => {
    await item('周末计划').click()
    const title = editor().locator('[data-test=note-title-input]')
    assert.equal(await title.inputValue(), '周末计划')
    assert.match(await editor().locator('textarea').inputValue(), /买菜/)
    await title.fill('周末安排')
    await saveEditor('修改成功')
    await item('周末安排').waitFor()
    assert.equal(await item('周末计划').count(), 0)
    assert.equal(await page.locator('[data-test=note-item]').count(), 2)

    await item('周末安排').locator('[data-test=note-delete]').click()
    await page.locator('.ant-modal-confirm').getByRole('button', { name: /^删\s*除$/ }).click()
    await toast('删除成功').waitFor()
    await item('周末安排').waitFor({ state: 'detached' })
    assert.equal(await page.locator('[data-test=note-item]').count(), 1)
  }, { part: 'notes' })

  step('the preview, rendered section by section, shows what the whole text renders to', async () => {
    const cases = [
      '# a\ntext\n## b\n- x\n- y\n# c',
      '- item\n# heading\npara',
      '```\n# not a heading\n```\n# real',
      '~~~~\n# in\n~~~\n# still in\n~~~~\n# out',
      '``` js `x`\n# heading after a non-fence',
      '> quote\n# h\n> again',
      '| a | b |\n|---|---|\n| 1 | 2 |\n# h\n| c |\n|---|\n| 3 |',
      'Setext\n===\n# h\npara\n---',
      'para\n# h\n\n    # indented code\n# h2',
      '[x][r]\n# h\n[r]: https://example.com',
      '   # indented heading\ntext\n#nospace\n####### seven',
      '```\nunclosed\n# in fence',
    ]
    const web = createRequire(path.join(repoRoot, 'web/package.json'))
    const md = new (web('markdown-it'))({ html: false, linkify: true, breaks: true })
    await page.locator('[data-test=notes-new]').click()
    await editor().locator('textarea').waitFor()
    for (const src of cases) {
      // Element names in order and the text: the same whatever attributes the page adds.
      const shape = (html) => page.evaluate((h) => {
        const t = document.createElement('div')
        t.innerHTML = h
        return [...t.querySelectorAll('*')].map((n) => n.tagName).join(',') + '|' + t.textContent
      }, html)
      const whole = await shape(md.render(src))
      await editor().locator('textarea').fill(src)
      const shown = () => page.locator('.ant-modal-content:visible [data-test=note-preview]').evaluate((el) =>
        [...el.children].map((sec) => [...sec.querySelectorAll('*')].map((n) => n.tagName).join(',')).filter(Boolean).join(',') + '|' + el.textContent)
      await page.waitForFunction(([w]) => {
        const el = document.querySelector('.ant-modal-content [data-test=note-preview]')
        const got = [...el.children].map((sec) => [...sec.querySelectorAll('*')].map((n) => n.tagName).join(',')).filter(Boolean).join(',') + '|' + el.textContent
        return got === w
      }, [whole], { timeout: 5000 }).catch(() => {})
      assert.equal(await shown(), whole, src)
    }
    await editor().getByRole('button', { name: '取消' }).click()
    await editor().waitFor({ state: 'hidden' })
  }, { part: 'notes' })

  step('the live preview of a 1 MiB note keeps every section (times printed, not asserted)', async () => {
    const block = [
      '## 第 N 节', '', '一段正文，带 **粗体**、*斜体*、`代码` 和 [链接](https://example.com/a)。', '',
      '- 列表一', '- 列表二', '  - 嵌套', '', '| 列 | 值 |', '| --- | --- |', '| a | 1 |', '',
      '```js', '# 代码里的井号不是标题', '```', '', '> 引用的一行', '', '',
    ].join('\n')
    let text = ''
    let sections = 0
    while (Buffer.byteLength(text) < 1024 * 1024) {
      text += block
      sections++
    }
    text += '最后的标记 END-OF-NOTE'
    const bytes = Buffer.byteLength(text)
    // Once the 1 MiB text is in, every action waits for the page to lay out the whole preview,
    // which on a busy machine takes minutes: the waits of this step are measured in minutes too.
    page.setDefaultTimeout(300000)

    await page.locator('[data-test=notes-new]').click()
    const area = editor().locator('textarea')
    await area.waitFor()
    // Times run from the keystroke (else the input event) until the preview shows `mark`. The
    // watch is in place before anything changes; its result is read afterwards.
    const watchFor = (mark) =>
      page.evaluate((m) => {
        const ta = document.querySelector('.ant-modal-content textarea')
        const preview = document.querySelector('.ant-modal-content [data-test=note-preview]')
        let start = performance.now()
        let key = false
        document.addEventListener('keydown', () => ((key = true), (start = performance.now())), { capture: true, once: true })
        ta.addEventListener('input', () => key || (start = performance.now()), { capture: true, once: true })
        window.__previewShown = new Promise((resolve) => {
          const obs = new MutationObserver(() => {
            if (preview.textContent.includes(m)) {
              obs.disconnect()
              resolve(performance.now() - start)
            }
          })
          obs.observe(preview, { childList: true, subtree: true, characterData: true })
        })
      }, mark)
    const shown = () => page.evaluate(() => window.__previewShown)
    // The whole text at once, as a paste makes it.
    await watchFor('END-OF-NOTE')
    await area.evaluate((ta, t) => {
      ta.value = t
      ta.dispatchEvent(new Event('input', { bubbles: true }))
    }, text)
    const pasted = await shown()
    // Then one keystroke typed at its end.
    await area.focus()
    await area.evaluate((el) => el.setSelectionRange(el.value.length, el.value.length))
    await watchFor('END-OF-NOTE!')
    await page.keyboard.type('!')
    const keystroke = await shown()
    // Every section is there once, and the hash inside the code block made no heading.
    assert.equal(await editor().locator('[data-test=note-preview] h2').count(), sections)
    assert.equal(await editor().locator('[data-test=note-preview] pre').count(), sections)

    const web = createRequire(path.join(repoRoot, 'web/package.json'))
    const MarkdownIt = web('markdown-it')
    const md = new MarkdownIt({ html: false, linkify: true, breaks: true })
    const t0 = performance.now()
    md.render(text)
    const nodeMs = performance.now() - t0
    console.log(
      `1 MiB note (${bytes} bytes, ${sections} sections): preview ${keystroke.toFixed(0)} ms after the last keystroke, ` +
        `${pasted.toFixed(0)} ms after pasting the whole text (each including the 120 ms typing pause; the browser's own ` +
        `insertion of a keystroke into a 1 MiB text area comes first); ` +
        `markdown-it in node ${nodeMs.toFixed(0)} ms on the whole text`,
    )
    await shot('large-note', { fullPage: false })
    // Found by its place, not by its role: a role query walks every node of the 1 MiB preview,
    // which on a busy machine outlasts the default wait.
    await editor().locator('.ant-modal-footer button', { hasText: '取消' }).click()
    await editor().waitFor({ state: 'hidden' })
    page.setDefaultTimeout(20000)
  }, { part: 'large' })
})
