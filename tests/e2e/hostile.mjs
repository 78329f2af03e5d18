// A markdown text that tries to run code in the page in several ways, and the check that a
// rendering of it holds none of them and left the page's flag unset.
import assert from 'node:assert/strict'

// Each line tries to run code in the page by another way; every one sets the same flag.
export const HOSTILE = [
  '# 危险的笔记',
  '',
  '<script>window.__pwned = "script"</script>',
  '',
  '<img src="/nothing-here.png" onerror="window.__pwned = \'img\'">',
  '',
  '[点这里](javascript:window.__pwned=\'link\')',
  '',
  '![图](x" onerror="window.__pwned=\'attr\')',
  '',
  '正文最后一行',
].join('\n')

// What a rendering of HOSTILE must not hold, checked inside `root`.
export async function assertInert(page, root) {
  const found = await page.locator(root).evaluate((el) => ({
    scripts: el.querySelectorAll('script').length,
    handlers: [...el.querySelectorAll('*')].filter((n) => [...n.attributes].some((a) => a.name.startsWith('on'))).length,
    scriptLinks: [...el.querySelectorAll('[href],[src]')].filter((n) => /^\s*(javascript|vbscript|data:text)/i.test(n.getAttribute('href') || n.getAttribute('src') || '')).length,
    text: el.textContent,
  }))
  assert.deepEqual({ scripts: found.scripts, handlers: found.handlers, scriptLinks: found.scriptLinks }, { scripts: 0, handlers: 0, scriptLinks: 0 })
  assert.match(found.text, /正文最后一行/)
  // Following the link and letting every image settle leaves the flag unset.
  const link = page.locator(root).getByText('点这里')
  if (await link.count()) await link.first().click({ modifiers: [] }).catch(() => {})
  const holder = await page.locator(root).elementHandle()
  await page.waitForFunction((el) => [...el.querySelectorAll('img')].every((i) => i.complete), holder)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
}
