// The assistant screen and the model settings against the real server and the language-model
// stand-in of the server tests (its own process, on a free port): the administrator points a
// provider at the stand-in with a key the browser never sees again, adds models from the
// provider's catalogue and by name and sets the defaults; a user's answer grows piece by piece,
// the stop button ends the stand-in's stream, the first answer gives the topic its title, an
// assistant made from an agent answers with the agent's prompt, hostile answers stay text, and
// the screens fit a phone.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import readline from 'node:readline'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, repoRoot, stepsInOrder } from './harness.mjs'
import { toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const BOB = { name: 'bob', password: 'Bob#pass1' }
const KEY = 'sk-e2e-7c1d0f9a4b'
const HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>'
const standinBinary = path.resolve(process.env.DRAVO_LLM_STANDIN || path.join(repoRoot, 'build/tests/e2e/e2e_llm_standin'))

// The stand-in process: one JSON line per command, in order.
async function startStandin() {
  if (!fs.existsSync(standinBinary)) throw new Error(`stand-in not found: ${standinBinary} (set DRAVO_LLM_STANDIN)`)
  const child = spawn(standinBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = readline.createInterface({ input: child.stdout })
  const waiting = []
  lines.on('line', (l) => waiting.shift()?.(JSON.parse(l)))
  const next = () => new Promise((r) => waiting.push(r))
  const { port } = await next()
  const ask = (cmd) => {
    const p = next()
    child.stdin.write(cmd + '\n')
    return p
  }
  return {
    base: `http://127.0.0.1:${port}`,
    requests: () => ask('requests'),
    release: () => ask('release'),
    left: async () => (await ask('left')).left,
    finished: async () => (await ask('finished')).finished,
    stop: () => new Promise((r) => (child.exitCode !== null ? r() : (child.once('exit', r), child.stdin.end()))),
  }
}

describe('assistant and model settings (dravo binary, language-model stand-in)', { concurrency: false }, () => {
  let server
  let standin
  let first
  let second
  let admin
  let bob
  const pageErrors = []
  const replies = []

  before(async () => {
    standin = await startStandin()
    server = await startServer()
    first = await startBrowser()
    second = await startBrowser()
    admin = first.context.pages()[0] || (await first.context.newPage())
    bob = second.context.pages()[0] || (await second.context.newPage())
    for (const p of [admin, bob]) {
      p.setDefaultTimeout(20000)
      p.on('pageerror', (e) => pageErrors.push(e.message))
    }
    admin.on('response', async (res) => {
      if (!new URL(res.url()).pathname.startsWith('/api/llmset/')) return
      replies.push({ path: new URL(res.url()).pathname, request: res.request().postData() || '', body: await res.text().catch(() => '') })
    })
  })

  after(async () => {
    if (failed() && server) console.log('--- server output (tail) ---\n' + server.output().slice(-3000))
    if (first) await first.stop()
    if (second) await second.stop()
    if (server) await server.stop()
    if (standin) await standin.stop()
  })

  async function shot(name, p) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'assistant-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await p.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }
  const { step, failed } = stepsInOrder(it, {
    // Both people's pages are kept.
    shot: async (name) => (await shot(name + '-admin', admin), await shot(name + '-bob', bob)),
    page: () => admin,
    timeout: 180000,
  })

  const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
  async function until(fn, what) {
    for (let i = 0; ; i++) {
      const v = await fn()
      if (v) return v
      if (i > 1200) throw new Error('waited in vain for ' + what)
      await new Promise((r) => setTimeout(r, 50))
    }
  }
  const toast = (p, text) => toastOf(p, text)
  async function signIn(p, who) {
    await p.goto(server.base + '/login')
    await p.getByLabel('用户名 / 邮箱 / 手机号').fill(who.name)
    await p.getByLabel('密码', { exact: true }).fill(who.password)
    await p.getByRole('button', { name: '登录' }).click()
    await p.waitForURL(server.base + '/')
  }
  async function api(p, route, body = {}) {
    const token = await p.evaluate(() => localStorage.getItem('token'))
    return (await p.request.post(server.base + route, { data: body, headers: { Authorization: 'Bearer ' + token } })).json()
  }
  async function choose(p, select, title) {
    // The dropdown of the choice before may still be leaving (its close animation): wait until no
    // dropdown shows, so that the option clicked is one of this select's.
    await p.waitForFunction(() =>
      [...document.querySelectorAll('.ant-select-dropdown')].every((d) => d.offsetParent === null))
    await select.click()
    await p.locator(`.ant-select-dropdown:visible .ant-select-item-option[title="${title}"]`).click()
  }
  // Answer requests of one model, as the stand-in received them.
  async function asked(model) {
    return (await standin.requests())
      .filter((r) => r.uri === '/v1/chat/completions')
      .map((r) => JSON.parse(r.body))
      .filter((b) => b.model === model)
  }
  const answers = (p) => p.locator('[data-test=llm-msg][data-role=assistant] [data-test=llm-content]')
  async function ask(p, text) {
    await p.locator('[data-test=llm-question]').fill(text)
    await p.locator('[data-test=llm-send]').click()
  }
  async function useModel(p, title) {
    await choose(p, p.locator('[data-test=topic-model]'), title + ' · Silicon')
    await toast(p, '设置成功').waitFor()
  }
  const idle = (p) => p.locator('[data-test=llm-send]').waitFor()
  // A dialog is found by a field it holds: one that closes leaves with an animation and is still
  // visible for a moment beside the next. Its button clicked, the dialog is gone before going on.
  // The save's reply may be slow on a busy machine: the wait is bounded only to fail a save that
  // hangs, and then says what the screen shows.
  async function submit(p, field, name = '保存') {
    const dialog = p.locator('.ant-modal-content:visible', { has: field })
    await dialog.getByRole('button', { name }).click()
    try {
      await field.waitFor({ state: 'hidden', timeout: 120000 })
    } catch (e) {
      const notices = await p.locator('.ant-message-notice-content').allInnerTexts().catch(() => [])
      const saving = await dialog.locator('.ant-btn-loading').count().catch(() => 0)
      e.message += `\nthe dialog stayed open, ${saving ? 'its save still under way' : 'no save under way'}; notices: ${JSON.stringify(notices)}`
      throw e
    }
  }
  async function closeModal(p, field) {
    await p.locator('.ant-modal-content:visible', { has: field }).locator('.ant-modal-close').click()
    await field.waitFor({ state: 'hidden' })
  }

  step('without a default model the assistant says so, with the way to the settings for the administrator only', async () => {
    const install = await admin.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '助手测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await install.json()).status, 1)
    await signIn(admin, ADMIN)
    const group = await api(admin, '/api/set/savegroup', { title: '助手组', pid: 0, status: 1 })
    assert.equal(group.msg, '添加成功')
    assert.equal((await api(admin, '/api/set/setaccess', { gid: String(group.id), rules: ['110', '116'] })).status, 1)
    const made = await api(admin, '/api/set/adduser', {
      username: BOB.name, email: 'bob@dravo.test', password: BOB.password, groupids: ['1', String(group.id)], status: 1, capacity: 1, unit: 'GB', ployid: 1,
    })
    assert.equal(made.msg, '添加用户成功')

    await signIn(bob, BOB)
    await bob.locator('.frame-menu').getByText('智能助手', { exact: true }).click()
    await bob.waitForURL('**/assistant')
    await bob.locator('[data-test=no-model]', { hasText: '未设置默认模型' }).waitFor()
    assert.equal(await bob.locator('[data-test=no-model-link]').count(), 0)
    assert.equal(await bob.locator('.frame-menu').getByText('模型设置', { exact: true }).count(), 0)
    await bob.goto(server.base + '/setting/llm')
    await bob.locator('[data-test=admin-denied]').waitFor()

    await admin.goto(server.base + '/assistant')
    await admin.locator('[data-test=no-model]', { hasText: '未设置默认模型' }).waitFor()
    await shot('no-model', admin)
    await admin.locator('[data-test=no-model-link]').click()
    await admin.waitForURL('**/setting/llm')
    await admin.locator('[data-test=provider-item][data-name="Silicon"]').waitFor()
  })

  step('the administrator points a provider at the stand-in; the key is sent once and never shown', async () => {
    await admin.locator('[data-test=provider-item][data-name="Silicon"]').click()
    const apipath = admin.locator('[data-test=provider-apipath]')
    const preview = admin.locator('[data-test=provider-preview]')
    // The full address by the server's rule for base addresses.
    for (const [typed, full] of [
      [standin.base, `${standin.base}/v1/chat/completions`],
      [standin.base + '/', `${standin.base}/chat/completions`],
      [standin.base + '/api/#', `${standin.base}/api/chat/completions`],
      [standin.base + '/v2#', `${standin.base}/v/chat/completions`],
    ]) {
      await apipath.fill(typed)
      await preview.filter({ hasText: '请求地址：' + full }).waitFor()
      assert.equal(await preview.innerText(), '请求地址：' + full)
    }
    await apipath.fill(standin.base)
    await admin.locator('[data-test=provider-key]').fill(KEY)
    await admin.locator('[data-test=provider-status]').click()
    await admin.locator('[data-test=provider-save]').click()
    await toast(admin, '保存成功').waitFor()
    assert.equal(sql("select apikey||'|'||apipath||'|'||status from dravo_llm_providers where name='silicon'"), `${KEY}|${standin.base}|1`)

    // A fresh screen: the key field is empty, the list never carried the key, and a save
    // without typing sends none and keeps the stored one.
    replies.length = 0
    await admin.reload()
    await admin.locator('[data-test=provider-item][data-name="Silicon"]').click()
    assert.equal(await admin.locator('[data-test=provider-key]').inputValue(), '')
    assert.equal(await admin.locator('[data-test=provider-apipath]').inputValue(), standin.base)
    await admin.locator('[data-test=provider-save]').click()
    await toast(admin, '保存成功').waitFor()
    const save = replies.find((r) => r.path === '/api/llmset/saveproviders')
    assert.ok(save && !('apikey' in JSON.parse(save.request)), save && save.request)
    for (const r of replies) assert.ok(!r.body.includes(KEY), `${r.path} carried the key`)
    assert.equal(sql("select apikey from dravo_llm_providers where name='silicon'"), KEY)
    await shot('provider', admin)
  })

  step('models come from the catalogue the server reads and by name; they are retitled, regrouped and deleted', async () => {
    await admin.locator('[data-test=model-catalogue]').click()
    const row = (name) => admin.locator(`[data-test=catalogue-row][data-name="${name}"]`)
    await row('m-two').waitFor()
    await row('m-one').locator('[data-test=catalogue-add]').click()
    await row('m-one').getByText('已添加').waitFor()
    await shot('catalogue', admin)
    // The server asked with the stored key; the browser never held it.
    const list = (await standin.requests()).filter((r) => r.uri === '/v1/models')
    assert.equal(list.length, 1)
    assert.equal(list[0].authorization, 'Bearer ' + KEY)
    await closeModal(admin, row('m-two'))

    const table = admin.locator('[data-test=model-table]')
    for (const name of ['held', 'trickle', 'pieces:5000:0', 'ok', 'echo', 'cut']) {
      await admin.locator('[data-test=model-add]').click()
      await admin.locator('[data-test=model-name]').fill(name)
      await submit(admin, admin.locator('[data-test=model-name]'))
      await table.locator('tbody tr', { hasText: name }).first().waitFor()
    }
    const okRow = table.locator('tbody tr').filter({ has: admin.locator('td', { hasText: /^ok$/ }) })
    await okRow.locator('[data-test=model-edit]').click()
    await admin.locator('[data-test=model-title]').fill('好模型')
    await admin.locator('[data-test=model-group]').fill('测试组')
    await submit(admin, admin.locator('[data-test=model-title]'))
    await toast(admin, '修改成功').waitFor()
    await okRow.filter({ hasText: '好模型' }).filter({ hasText: '测试组' }).waitFor()
    assert.equal(sql("select title||'|'||\"group\" from dravo_llm_models where name='ok'"), '好模型|测试组')
    const oneRow = table.locator('tbody tr', { hasText: 'm-one' })
    await oneRow.locator('[data-test=model-delete]').click()
    await admin.locator('.ant-popover:visible').getByRole('button', { name: '删除' }).click()
    await oneRow.waitFor({ state: 'detached' })
    assert.equal(sql("select count(*) from dravo_llm_models where name='m-one'"), '0')

    // A provider of one's own is added and deleted with its models; installed ones cannot be.
    await admin.locator('[data-test=provider-add]').click()
    await admin.locator('[data-test=provider-title]').fill('<b>自建</b>')
    await choose(admin, admin.locator('[data-test=provider-type]'), 'Ollama')
    await submit(admin, admin.locator('[data-test=provider-title]'), '添加')
    await toast(admin, '添加成功').waitFor()
    await admin.locator('[data-test=provider-item][data-name="<b>自建</b>"]').waitFor()
    assert.equal(await admin.locator('[data-test=provider-list] b').count(), 0)
    await admin.locator('[data-test=provider-apipath]').fill('http://127.0.0.1:11434/')
    await admin.locator('[data-test=provider-preview]', { hasText: '请求地址：http://127.0.0.1:11434/api/chat' }).waitFor()
    await admin.locator('[data-test=provider-delete]').click()
    await admin.locator('.ant-popover:visible').getByRole('button', { name: '删除' }).click()
    await toast(admin, '删除成功').waitFor()
    await admin.locator('[data-test=provider-item][data-name="<b>自建</b>"]').waitFor({ state: 'detached' })
    await admin.locator('[data-test=provider-item][data-name="Silicon"]').click()
    assert.equal(await admin.locator('[data-test=provider-delete]').count(), 0)
  })

  step('the three model settings are saved with their options', async () => {
    await admin.locator('[data-test=models-tabs]').getByText('模型设置', { exact: true }).click()
    const card = (label) => admin.locator(`[data-test=setting-${label}]`)
    await choose(admin, card('defaultmodel').locator('[data-test=setting-model]'), 'held · Silicon')
    await card('defaultmodel').locator('[data-test=opt-enable-temperature]').click()
    await card('defaultmodel').locator('input[data-test=opt-temperature], [data-test=opt-temperature] input').first().fill('0.7')
    await card('defaultmodel').locator('input[data-test=opt-historylen], [data-test=opt-historylen] input').first().fill('4')
    await card('defaultmodel').locator('[data-test=setting-save]').click()
    await toast(admin, '修改成功').waitFor()
    await choose(admin, card('systemmodel').locator('[data-test=setting-model]'), '好模型 · Silicon')
    await card('systemmodel').locator('[data-test=setting-save]').click()
    await until(() => sql("select value from dravo_llm_set where label='systemmodel'") !== '0', 'the system model')
    await choose(admin, card('transmodel').locator('[data-test=setting-model]'), 'echo · Silicon')
    await card('transmodel').locator('[data-test=setting-save]').click()
    await until(() => sql("select value from dravo_llm_set where label='transmodel'") !== '0', 'the translation model')
    const id = (name) => sql(`select id from dravo_llm_models where name='${name}'`)
    assert.equal(sql("select value from dravo_llm_set where label='defaultmodel'"), id('held'))
    assert.equal(sql("select value from dravo_llm_set where label='systemmodel'"), id('ok'))
    assert.equal(sql("select value from dravo_llm_set where label='transmodel'"), id('echo'))
    const options = JSON.parse(sql("select options from dravo_llm_set where label='defaultmodel'"))
    assert.deepEqual([options.enable_temperature, options.temperature, options.historylen, options.enable_top_p], [true, 0.7, 4, false])
    await shot('settings', admin)
  })

  step('the answer grows piece by piece, and the first answer gives the topic its title', async () => {
    await bob.goto(server.base + '/assistant')
    await bob.locator('[data-test=assistant-item]', { hasText: '默认助手' }).waitFor()
    await bob.locator('[data-test=topic-item]', { hasText: '默认话题' }).waitFor()
    await ask(bob, '  第一个问题  ')
    // The stand-in sends one piece and holds: it is on screen while the answer is still open.
    const live = bob.locator('[data-test=llm-msg][data-live="1"]')
    await live.locator('[data-test=llm-content]', { hasText: '第一段' }).waitFor()
    await live.locator('[data-test=llm-writing]').waitFor()
    await bob.locator('[data-test=llm-stop]').waitFor()
    assert.equal((await live.locator('[data-test=llm-content]').innerText()).trim(), '第一段')
    await shot('growing', bob)
    await standin.release()
    await answers(bob).last().filter({ hasText: '第一段第二段' }).waitFor()
    await bob.locator('[data-test=llm-msg][data-live="1"]').waitFor({ state: 'detached' })
    // The title: the system model's two pieces joined, on screen and stored.
    await bob.locator('[data-test=topic-title]', { hasText: '你好，世界' }).waitFor()
    await until(() => sql("select title from dravo_llm_msglist where uid=(select id from dravo_users where username='bob')") === '你好，世界', 'the stored title')
    assert.equal(sql("select group_concat(content,'|') from (select b.content from dravo_llm_message_blocks b order by b.id)"), '第一个问题|第一段第二段')
    // The assistant's options (from the default setting) reached the model.
    const [req] = await asked('held')
    assert.equal(req.temperature, 0.7)
    assert.deepEqual(req.messages.at(-1), { role: 'user', content: '第一个问题' })
  })

  step('the stop button ends the request and the stand-in sees its stream closed; a failing model shows the failure', async () => {
    await useModel(bob, 'trickle')
    await ask(bob, '一直说下去')
    const live = bob.locator('[data-test=llm-msg][data-live="1"] [data-test=llm-content]')
    await live.filter({ hasText: 'xxxx' }).waitFor()
    await bob.locator('[data-test=llm-stop]').click()
    await bob.locator('[data-test=llm-stopped]').waitFor()
    await idle(bob)
    await until(async () => (await standin.left()) >= 1, 'the stand-in to see its reader leave')

    // A model that fails half-way: what came stays, with the server's failure below it.
    await useModel(bob, 'cut')
    await ask(bob, '说到一半')
    const last = bob.locator('[data-test=llm-msg][data-role=assistant]').last()
    await last.locator('[data-test=llm-error]', { hasText: 'api error' }).waitFor()
    assert.equal((await last.locator('[data-test=llm-content]').innerText()).trim(), '第一段')
    await idle(bob)
  })

  step('thinking is folded, and hostile answers and questions stay text', async () => {
    await useModel(bob, '好模型')
    await ask(bob, '想一想再说')
    await answers(bob).last().filter({ hasText: '你好，世界' }).waitFor()
    await idle(bob)
    const thinking = bob.locator('[data-test=llm-msg]').last().locator('[data-test=llm-thinking]')
    await thinking.getByText('思考过程').waitFor()
    assert.equal(await thinking.getByText('想一想').isVisible(), false)
    await thinking.getByText('思考过程').click()
    await thinking.getByText('想一想').waitFor()

    await useModel(bob, 'echo')
    await ask(bob, HOSTILE)
    await answers(bob).last().filter({ hasText: 'onerror' }).waitFor()
    await idle(bob)
    const inert = async () => {
      assert.equal(await bob.locator('[data-test=llm-history] img, [data-test=llm-history] script').count(), 0)
      assert.equal(await bob.evaluate(() => window.__pwned), undefined)
      assert.equal((await answers(bob).last().innerText()).trim(), HOSTILE)
    }
    await inert()
    // Stored and read back the same way.
    await bob.reload()
    await answers(bob).last().filter({ hasText: 'onerror' }).waitFor()
    await inert()
    await shot('hostile', bob)
  })

  step('messages come in pages, older ones on request; topics are renamed, cleared, added and deleted', async () => {
    const topic = sql("select id from dravo_llm_msglist where uid=(select id from dravo_users where username='bob')")
    const uid = sql("select id from dravo_users where username='bob'")
    const rows = []
    for (let i = 1; i <= 24; i++) {
      rows.push(`insert into dravo_llm_message (msgid,uid,role,assistantid,modelid,mentions,usage,metrics,addtime) select ${topic},${uid},'user',assistantid,modelid,'{}','{}','{}',1 from dravo_llm_msglist where id=${topic};`)
      rows.push(`insert into dravo_llm_message_blocks (uid,messageid,msgtype,content,addtime,status) values (${uid},last_insert_rowid(),'text','旧消息${i}',1,1);`)
    }
    sql(rows.join('\n'))
    const total = Number(sql(`select count(*) from dravo_llm_message where msgid=${topic}`))
    await bob.reload()
    await bob.locator('[data-test=llm-older]').waitFor()
    assert.equal(await bob.locator('[data-test=llm-msg]').count(), 20)
    while (await bob.locator('[data-test=llm-older]').count()) {
      const before = await bob.locator('[data-test=llm-msg]').count()
      // Scrolling up loads older pages too: the button may go with the last page before the click
      // lands, which the wait below accepts as well.
      await bob.locator('[data-test=llm-older]').click({ timeout: 5000 }).catch(() => {})
      await until(async () => (await bob.locator('[data-test=llm-msg]').count()) > before || !(await bob.locator('[data-test=llm-older]').count()), 'an older page')
    }
    assert.equal(await bob.locator('[data-test=llm-msg]').count(), total)
    assert.equal((await bob.locator('[data-test=llm-msg] [data-test=llm-content]').first().innerText()).trim(), '第一个问题')

    await bob.locator('[data-test=topic-rename]').click()
    await bob.locator('[data-test=topic-title-input]').fill('  改过的标题 ')
    await submit(bob, bob.locator('[data-test=topic-title-input]'))
    await bob.locator('[data-test=topic-title]', { hasText: '改过的标题' }).waitFor()
    assert.equal(sql(`select title from dravo_llm_msglist where id=${topic}`), '改过的标题')

    await bob.locator('[data-test=topic-clear]').click()
    await bob.locator('.ant-popover:visible').getByRole('button', { name: '清空' }).click()
    await toast(bob, '清除成功').waitFor()
    assert.equal(await bob.locator('[data-test=llm-msg]').count(), 0)
    assert.equal(sql(`select count(*) from dravo_llm_message where msgid=${topic}`), '0')

    await bob.locator('[data-test=topic-new]').click()
    await until(async () => (await bob.locator('[data-test=topic-item]').count()) === 2, 'the new topic')
    const fresh = bob.locator('[data-test=topic-item]').first()
    assert.equal(await fresh.getAttribute('data-id') === topic, false)
    await fresh.locator('[data-test=topic-delete]').click()
    await bob.locator('.ant-popover:visible').getByRole('button', { name: '删除' }).click()
    await toast(bob, '删除成功').waitFor()
    await until(async () => (await bob.locator('[data-test=topic-item]').count()) === 1, 'the deletion')
    assert.equal(sql(`select count(*) from dravo_llm_msglist where uid=${uid}`), '1')
  })

  step('an assistant made from an agent answers with the agent\'s prompt; own agents and the catalogue search', async () => {
    await bob.locator('[data-test=agents-open]').click()
    await bob.locator('[data-test=agent-group-职业]').click()
    const card = bob.locator('[data-test=agent-card]', { has: bob.locator('[data-test=agent-title]', { hasText: /^产品经理$/ }) })
    await card.waitFor()
    await shot('agents', bob)
    await card.locator('[data-test=agent-use]').click()
    await toast(bob, '已创建助手').waitFor()
    await bob.locator('[data-test=assistant-item].active', { hasText: '产品经理' }).waitFor()
    await bob.locator('[data-test=topic-item].active').waitFor()
    await useModel(bob, 'echo')
    await ask(bob, '写一份需求')
    await answers(bob).last().filter({ hasText: '写一份需求' }).waitFor()
    await idle(bob)
    const prompt = sql("select prompt from dravo_llm_agent where title='产品经理' and uid=0")
    const req = (await asked('echo')).at(-1)
    assert.deepEqual(req.messages[0], { role: 'system', content: prompt })

    // The assistant edited: prompt, model, the history length and the two switches.
    await bob.locator('[data-test=assistant-edit]').click()
    const form = bob.locator('[data-test=assistant-form]')
    await form.locator('textarea').first().fill('你是测试助手')
    await choose(bob, form.locator('[data-test=assistant-model]'), 'echo · Silicon')
    await form.locator('input[data-test=opt-historylen], [data-test=opt-historylen] input').first().fill('2')
    await form.locator('[data-test=opt-enable-top-p]').click()
    await form.locator('input[data-test=opt-top-p], [data-test=opt-top-p] input').first().fill('0.5')
    await submit(bob, form)
    await toast(bob, '保存成功').waitFor()
    const saved = JSON.parse(sql("select modeloptions from dravo_llm_assistant where title='产品经理'"))
    assert.deepEqual([saved.historylen, saved.enable_top_p, saved.top_p], [2, true, 0.5])
    await ask(bob, '第二问')
    await answers(bob).last().filter({ hasText: '第二问' }).waitFor()
    await idle(bob)
    const again = (await asked('echo')).at(-1)
    assert.deepEqual(again.messages.map((m) => m.role), ['system', 'assistant', 'user'])
    assert.equal(again.messages[0].content, '你是测试助手')
    assert.equal(again.top_p, 0.5)

    // Saved as an own agent, found by the search, and an own agent written by hand.
    await bob.locator('[data-test=assistant-to-agent]').click()
    await toast(bob, '已保存为智能体').waitFor()
    await bob.locator('[data-test=agents-open]').click()
    await bob.locator('[data-test=agent-own]').click()
    await bob.locator('[data-test=agent-card]', { hasText: '产品经理' }).waitFor()
    await bob.locator('[data-test=agent-add]').click()
    const agentForm = bob.locator('[data-test=agent-form]')
    await agentForm.locator('input').first().fill(HOSTILE)
    await agentForm.locator('textarea').fill('只说一句话')
    await submit(bob, agentForm)
    await toast(bob, '保存成功').waitFor()
    await bob.locator('[data-test=agent-title]', { hasText: 'onerror' }).waitFor()
    assert.equal(await bob.locator('[data-test=agents] img, [data-test=agents] script').count(), 0)
    const search = bob.locator('input[data-test=agent-search], [data-test=agent-search] input').first()
    await search.fill('产品')
    await search.press('Enter')
    // Matched in the title or the description, the person's own copy among them.
    await until(async () => {
      const cards = await bob.locator('[data-test=agent-card]').allInnerTexts()
      const titles = await bob.locator('[data-test=agent-title]').allInnerTexts()
      return cards.every((t) => t.includes('产品')) && titles.filter((t) => t === '产品经理').length === 2
    }, 'the catalogue search')
    await closeModal(bob, bob.locator('[data-test=agents]'))
    assert.equal(await bob.evaluate(() => window.__pwned), undefined)
  })

  step('an answer of 5,000 pieces sent without pause is drawn to its end (the delay is printed)', async () => {
    // A topic that has answers already: no title request follows to blur the stand-in's figure.
    assert.ok((await bob.locator('[data-test=llm-msg]').count()) > 0)
    await useModel(bob, 'pieces:5000:0')
    const started = Date.now()
    await ask(bob, '五千段')
    const shown = await bob.waitForFunction(() => {
      const live = [...document.querySelectorAll('[data-test=llm-msg][data-role=assistant] [data-test=llm-content]')].pop()
      return live && live.textContent.includes('p4999') ? Date.now() : 0
    }, null, { polling: 'raf', timeout: 120000 })
    const onScreen = await shown.jsonValue()
    await idle(bob)
    const sent = await standin.finished()
    const text = (await answers(bob).last().innerText()).trim()
    assert.ok(text.startsWith('p0 p1 p2') && text.endsWith('p4999'), text.slice(-40))
    console.log(`5,000 pieces: the last on screen ${onScreen - sent} ms after the stand-in sent it (${onScreen - started} ms from the question)`)
  })

  step('the screens fit a phone', async () => {
    for (const [p, where] of [[bob, '/assistant'], [admin, '/setting/llm']]) {
      await p.setViewportSize({ width: 390, height: 800 })
      try {
        await p.goto(server.base + where)
        if (where === '/assistant') {
          await p.locator('[data-test=llm-msg]').first().waitFor()
          const box = await p.locator('[data-test=llm-send]').boundingBox()
          assert.ok(box && box.x + box.width <= 390, JSON.stringify(box))
        } else {
          await p.locator('[data-test=provider-detail]').waitFor()
        }
        await shot('phone-' + where, p)
        const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
        assert.ok(overflow <= 0, `${where} is ${overflow}px wider than the screen`)
      } finally {
        await p.setViewportSize({ width: 1280, height: 860 })
      }
    }
  })

  it('the pages raised no errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
