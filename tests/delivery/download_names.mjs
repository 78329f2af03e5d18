// Downloads each link given on the command line in headless Chromium and prints, as JSON, the
// file name Chromium chose from Content-Disposition and the content it saved.
// E2E_DIR names the folder whose node_modules holds playwright-core (tests/e2e).
import fs from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'

const require = createRequire(path.join(process.env.E2E_DIR, 'package.json'))
const { chromium } = require('playwright-core')

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
})
try {
  const context = await browser.newContext({ acceptDownloads: true })
  const out = []
  for (const url of process.argv.slice(2)) {
    const page = await context.newPage()
    const [download] = await Promise.all([page.waitForEvent('download'), page.goto(url).catch(() => {})])
    out.push({ name: download.suggestedFilename(), content: fs.readFileSync(await download.path(), 'utf8') })
    await page.close()
  }
  console.log(JSON.stringify(out))
} finally {
  await browser.close()
}
