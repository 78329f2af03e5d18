// The administration screens against a fresh server: a group and a user made on
// the pages, a rule grant that changes the delegated administrator's menu, an S3
// policy on moto with a drive on it that a user uploads into, and the site-wide
// screens (settings, notices, backups) where the server has their routes.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { startServer, startBrowser, shotsDir, stepsInOrder } from './harness.mjs'
import { inPart, currentPart } from './harness.mjs'
import { startMoto, toastOf } from './support.mjs'

const ADMIN = { name: 'admin', password: 'Admin#pass1' }
const BOB = { name: 'bob', email: 'bob@dravo.test', password: 'Bob#pass1' }

describe('administration screens (dravo binary)', { concurrency: false }, () => {
  let server
  let browser
  let page
  let moto = null
  let motoWhy = ''
  const pageErrors = []
  const replies = []
  const ids = { group: 0, bob: 0, drive: 0 }
  const bucket = 'dravo-e2e-' + crypto.randomBytes(4).toString('hex')

  before(async () => {
    server = await startServer()
    try {
      if (inPart('users')) moto = await startMoto()
    } catch (e) {
      if (!e.missing) throw e
      motoWhy = e.message
    }
    browser = await startBrowser()
    page = browser.context.pages()[0] || (await browser.context.newPage())
    page.setDefaultTimeout(15000)
    page.on('pageerror', (e) => pageErrors.push(e.message))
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
    if (moto) await moto.stop()
    if (server) await server.stop()
  })

  const { step, failed } = stepsInOrder(it, { shot: (name) => shot(name), page: () => page, replies })
  async function shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true })
    const file = path.join(shotsDir, 'admin-' + name.replace(/[^a-z0-9]+/gi, '-') + '.png')
    await page.screenshot({ path: file, fullPage: true }).catch(() => {})
    return file
  }

  const toast = (text) => toastOf(page, text)
  // Runs `action` and waits for the reply of `route` it causes. A toast alone cannot tell one save
  // from the last: on a slow machine the earlier "保存成功" is still showing.
  async function replied(route, action) {
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === route)
    await action()
    return (await reply).json()
  }
  const menu = () => page.locator('.frame-menu')
  const modal = () => page.locator('.ant-modal-content:visible')
  // The input of a form row, found by its label.
  const field = (label, scope = modal()) =>
    scope.locator('.ant-form-item', { has: page.locator('label', { hasText: new RegExp(`^${label}$`) }) }).locator('input').first()
  const option = (text) => page.locator('.ant-select-dropdown:visible .ant-select-item-option', { hasText: text }).first()
  const treeOption = (text) => page.locator('.ant-select-dropdown:visible .ant-select-tree-node-content-wrapper', { hasText: text }).first()
  // A user's row, found by the user name: narrow windows leave the mail column out.
  const userRow = (name) => page.locator('[data-test=user-table] tbody tr').filter({ has: page.getByRole('cell', { name, exact: true }) })

  // JSON routes as the signed-in person of the page.
  async function api(route, body = {}) {
    const token = await page.evaluate(() => localStorage.getItem('token'))
    const res = await page.request.post(server.base + route, { data: body, headers: { Authorization: 'Bearer ' + token } })
    return { http: res.status(), ...(await res.json()) }
  }
  // A path the server has no route for is answered with the application's page, not JSON.
  async function hasRoute(route) {
    const token = await page.evaluate(() => localStorage.getItem('token'))
    const res = await page.request.post(server.base + route, { data: {}, headers: { Authorization: 'Bearer ' + token } })
    return res.status() !== 404 && /json/.test(res.headers()['content-type'] || '')
  }
  const needRoutes = (...routes) => async () => {
    for (const r of routes) if (!(await hasRoute(r))) return `the server has no ${r} yet`
    return ''
  }

  async function signIn(who) {
    await page.goto(server.base + '/login')
    await page.getByLabel('用户名 / 邮箱 / 手机号').fill(who.name)
    await page.getByLabel('密码', { exact: true }).fill(who.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(server.base + '/')
  }
  async function signOut() {
    await page.locator('[data-test=user-menu]').hover()
    await page.locator('[data-test=logout]').click()
    await page.waitForURL('**/login')
  }
  async function openMenu(title, url) {
    await menu().getByText(title, { exact: true }).click()
    await page.waitForURL('**' + url)
  }

  step('the server is installed and the administrator signs in', async () => {
    const res = await page.request.post(server.base + '/api/confirminstall', {
      data: {
        domaintitle: '管理测试', sqltype: 'sqlite', mysqlhost: '', mysqlport: '', mysqlname: '', mysqluser: '', mysqlpassword: '',
        cachetype: 'memery', redishost: '', redispassword: '', adminname: ADMIN.name, adminpassword: ADMIN.password,
      },
    })
    assert.equal((await res.json()).status, 1)
    await signIn(ADMIN)
    for (const title of ['用户管理', '权限设置', '存储策略', '存储空间', '基本设置']) await menu().getByText(title, { exact: true }).waitFor()
  })

  step('a group is made under the default group with the parent picker', async () => {
    await openMenu('权限设置', '/setting/auth')
    await page.locator('[data-test=group-tree]').getByText('默认分组').waitFor()
    await page.locator('[data-test=group-add]').click()
    await field('名称').fill('运维组')
    await modal().locator('[data-test=group-parent]').click()
    await treeOption('默认分组').click()
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加成功').waitFor()
    await page.locator('[data-test=group-tree]').getByText('运维组').waitFor()
    const tree = (await api('/api/set/getgrouplist')).data
    const made = tree.find((g) => g.id === 1).children.find((g) => g.title === '运维组')
    assert.ok(made, JSON.stringify(tree))
    ids.group = made.id
    assert.equal(made.level, 1)
  }, { part: 'users' })

  step('a user is added to the group on the users screen', async () => {
    await openMenu('用户管理', '/setting/user')
    await page.locator('[data-test=user-add]').click()
    await field('用户名').fill(BOB.name)
    await field('邮箱').fill(BOB.email)
    await field('密码').fill(BOB.password)
    await modal().locator('[data-test=user-groups]').click()
    await treeOption('运维组').click()
    await modal().locator('.ant-modal-title').click()
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加用户成功').waitFor()
    const row = userRow(BOB.name)
    await row.waitFor()
    assert.match(await row.textContent(), /运维组/)
    const list = await api('/api/set/getuserlist', { keywords: BOB.name })
    const made = list.data.find((u) => u.username === BOB.name)
    ids.bob = made.id
    assert.equal(made.email, BOB.email)
    // The new account got its first drive on the default policy.
    assert.equal(made.localcapacity, 10 * 2 ** 30)
    await signOut()
  }, { part: 'users' })

  step('without rules the user sees no administration menu and cannot open its screens', async () => {
    await signIn(BOB)
    await menu().getByText('个人中心', { exact: true }).waitFor()
    assert.equal(await menu().getByText('用户管理', { exact: true }).count(), 0)
    await page.goto(server.base + '/setting/user')
    await page.locator('[data-test=admin-denied]').waitFor()
    await signOut()
  }, { part: 'users' })

  step('granting the users rule to the group gives its members that menu entry only', async () => {
    await signIn(ADMIN)
    await openMenu('权限设置', '/setting/auth')
    await page.locator('[data-test=group-tree]').getByText('运维组').click()
    const rules = page.locator('[data-test=rule-tree]')
    await rules.getByText('用户管理', { exact: true }).waitFor()
    await rules.locator('.ant-tree-treenode', { hasText: '用户管理' }).first().locator('.ant-tree-checkbox').click()
    // Ticking a rule ticks its sub-rules.
    assert.equal(await rules.locator('.ant-tree-treenode', { hasText: '删除用户' }).locator('.ant-tree-checkbox-checked').count(), 1)
    await page.locator('[data-test=rules-save]').click()
    await toast('修改权限成功').waitFor()
    const access = await api('/api/set/getaccesslist', { id: ids.group })
    assert.deepEqual(access.rules.split(',').sort(), ['1', '6', '7'])
    await signOut()

    await signIn(BOB)
    await menu().getByText('用户管理', { exact: true }).waitFor()
    for (const hidden of ['存储策略', '权限设置', '存储空间']) assert.equal(await menu().getByText(hidden, { exact: true }).count(), 0)
    await openMenu('用户管理', '/setting/user')
    await userRow(BOB.name).waitFor()
    // A screen the rules do not grant stays closed, and so do its routes.
    await page.goto(server.base + '/setting/ploy')
    await page.locator('[data-test=admin-denied]').waitFor()
    assert.equal((await api('/api/set/getploylist')).http, 403)
    await signOut()
  }, { part: 'users' })

  step('an S3 policy on moto is added with its keys kept from the browser', async () => {
    const made = await fetch(`${moto.url}/${bucket}`, { method: 'PUT' })
    assert.equal(made.status, 200)
    await signIn(ADMIN)
    await openMenu('存储策略', '/setting/ploy')
    await page.locator('[data-test=ploy-add]').click()
    await modal().locator('[data-test=ploy-kind]').click()
    await option('S3 兼容存储').click()
    await field('名称').fill('moto')
    await field('存储根目录').fill('dravo')
    await modal().locator('[data-test=ploy-endpoint]').fill(moto.endpoint)
    await modal().locator('[data-test=ploy-region]').fill('us-east-1')
    await modal().locator('[data-test=ploy-bucket]').fill(bucket)
    await modal().locator('[data-test=ploy-accesskeyid]').fill('testing')
    await modal().locator('[data-test=ploy-accesskeysecret] input, input[data-test=ploy-accesskeysecret]').first().fill('testing-secret')
    await modal().locator('[data-test=ploy-forcepathstyle]').click()
    await modal().locator('[data-test=ploy-disablessl]').click()
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加策略成功').waitFor()
    await page.locator('[data-test=ploy-table] tbody tr', { hasText: 'moto' }).waitFor()
    const listed = (await api('/api/set/getploylist', { keywords: 'moto' })).data[0]
    assert.equal(listed.bucket, bucket)
    assert.equal(listed.accesskeysecret, '')
    assert.equal(listed.forcepathstyle, 1)
    // An edit that leaves the secret empty keeps it (the upload below signs with it).
    await page.locator('[data-test=ploy-table] tbody tr', { hasText: 'moto' }).getByRole('button', { name: '编辑' }).click()
    await field('名称').fill('moto-s3')
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('编辑策略成功').waitFor()
  }, { needs: () => (moto ? '' : motoWhy), part: 'users' })

  step('a drive on the policy is added for the user', async () => {
    await openMenu('存储空间', '/setting/drive')
    await page.locator('[data-test=drive-add]').click()
    await modal().locator('[data-test=drive-user]').click()
    await page.keyboard.type(BOB.name)
    await option(BOB.name).click()
    await modal().locator('[data-test=drive-ploy]').click()
    await option('moto-s3').click()
    await modal().locator('[data-test=drive-name] , input[data-test=drive-name]').first().fill('对象空间')
    await modal().locator('[data-test=drive-capacity] input, input[data-test=drive-capacity]').first().fill('2')
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加存储空间成功').waitFor()
    const row = page.locator('[data-test=drive-table] tbody tr', { hasText: '对象空间' })
    await row.waitFor()
    assert.match(await row.textContent(), /bob/)
    const drive = (await api('/api/set/getdrivelist', { keywords: '对象空间' })).data[0]
    assert.equal(drive.capacity, 2 * 2 ** 30)
    assert.equal(drive.uid, ids.bob)
    ids.drive = drive.id
    await signOut()
  }, { needs: () => (moto ? '' : motoWhy), part: 'users' })

  step('the user uploads a file into the new drive and the object lands in the bucket', async () => {
    await signIn(BOB)
    const content = Buffer.from('stored on moto ' + crypto.randomBytes(16).toString('hex'))
    const hash = crypto.createHash('sha1').update(content).digest('hex')
    const started = await api('/api/file/create', {
      type: 'file', name: '报告.txt', driveid: String(ids.drive), p_file_id: 'root', filehash: hash, filesize: String(content.length),
    })
    assert.equal(started.status, 2, JSON.stringify(started))
    const parts = []
    for (const p of started.partlist) {
      const res = await fetch(p.upload_url, { method: 'PUT', body: content })
      assert.equal(res.status, 200, await res.text())
      parts.push({ etag: res.headers.get('etag'), part_number: p.part_number, uploaded: true })
    }
    const done = await api('/api/file/complateuploadv2', {
      hash, filename: '报告.txt', filesize: String(content.length), p_file_id: 'root', driveid: String(ids.drive),
      fileid: started.fileid, uploadid: started.uploadid, partlist: parts,
    })
    assert.equal(done.status, 1, JSON.stringify(done))
    const listing = await (await fetch(`${moto.url}/${bucket}?list-type=2&prefix=dravo/`)).text()
    const key = (/<Key>([^<]*)<\/Key>/.exec(listing) || [])[1]
    assert.ok(key && key.endsWith('_报告.txt'), listing)
    const stored = Buffer.from(await (await fetch(`${moto.url}/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`)).arrayBuffer())
    assert.deepEqual(stored, content)
    await signOut()

    // The administrator finds it in the all-files browser.
    await signIn(ADMIN)
    await page.goto(server.base + '/setting/files')
    await page.locator('[data-test=allfile-table] tbody tr', { hasText: '报告.txt' }).waitFor()
  }, { needs: () => (moto ? '' : motoWhy), part: 'users' })

  step('a drive is resized, its grants listed, and a user disabled and enabled again', async () => {
    await page.goto(server.base + '/setting/drive')
    const row = page.locator('[data-test=drive-table] tbody tr', { hasText: '对象空间' })
    await row.getByRole('button', { name: '编辑' }).click()
    // The form shows the stored size in its unit.
    const capacity = modal().locator('[data-test=drive-capacity] input, input[data-test=drive-capacity]').first()
    assert.equal(await capacity.inputValue(), '2')
    await capacity.fill('3')
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('编辑存储空间成功').waitFor()
    await row.getByText('3 GB').waitFor()
    await row.getByRole('button', { name: '时限容量' }).click()
    await modal().getByText('暂无数据').waitFor()
    await modal().locator('.ant-modal-close').click()

    await openMenu('用户管理', '/setting/user')
    const user = userRow(BOB.name)
    await user.getByRole('button', { name: '禁用' }).click()
    await toast('编辑用户成功').waitFor()
    await user.locator('.ant-tag', { hasText: '禁用' }).waitFor()
    await user.getByRole('button', { name: '启用' }).click()
    await user.locator('.ant-tag', { hasText: '启用' }).waitFor()
    // Edits keep the groups.
    assert.match(await user.textContent(), /运维组/)
  }, { needs: () => (moto ? '' : motoWhy), part: 'users' })

  // The site part starts with the group and the user of the users part, made through the routes.
  if (currentPart === 'site') {
    step('the group and the user the site steps use are made', async () => {
      assert.equal((await api('/api/set/savegroup', { id: 0, pid: 1, title: '运维组', status: 1 })).status, 1)
      ids.group = (await api('/api/set/getgrouplist')).data.find((g) => g.id === 1).children.find((g) => g.title === '运维组').id
      const made = await api('/api/set/adduser', { username: BOB.name, email: BOB.email, password: BOB.password, groupids: [String(ids.group)], status: 1, capacity: 1, unit: 'GB', ployid: 1 })
      assert.equal(made.msg, '添加用户成功')
    }, () => '', 'site')
  }

  step('a OneDrive policy sends the administrator to its sign-in and shows the message on return', async () => {
    let authorise = null
    await page.route('https://login.microsoftonline.com/**', (route) => {
      authorise = new URL(route.request().url())
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<p>sign-in stand-in</p>' })
    })
    await openMenu('存储策略', '/setting/ploy')
    await page.locator('[data-test=ploy-add]').click()
    await modal().locator('[data-test=ploy-kind]').click()
    await option('OneDrive / SharePoint').click()
    await field('名称').fill('onedrive')
    await field('存储根目录').fill('dravo')
    await modal().locator('[data-test=ploy-bucket]').fill('client-0001')
    await modal().locator('[data-test=ploy-accesskeysecret] input, input[data-test=ploy-accesskeysecret]').first().fill('client-secret')
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加策略成功').waitFor()
    const row = page.locator('[data-test=ploy-table] tbody tr', { hasText: 'OneDrive' })
    await row.getByText('未授权').waitFor()
    await row.locator('[data-test=ploy-auth]').click()
    await page.getByText('sign-in stand-in').waitFor()
    assert.equal(authorise.searchParams.get('client_id'), 'client-0001')
    assert.equal(authorise.searchParams.get('redirect_uri'), server.base + '/api/callback/onedrive/auth')
    assert.equal(authorise.searchParams.get('response_type'), 'code')
    await page.unroute('https://login.microsoftonline.com/**')
    // The server's callback returns here with its message in the query.
    await page.goto(server.base + '/setting/ploy?err=&msg=%E6%8E%88%E6%9D%83%E6%88%90%E5%8A%9F&status=1')
    await toast('授权成功').waitFor()
    await page.waitForURL(server.base + '/setting/ploy')
  }, { part: 'site' })

  step('a changed setting takes effect', async () => {
    // The form is filled from the server's reply: typing before it came would be overwritten.
    await replied('/api/set/setting', () => page.goto(server.base + '/setting/set'))
    await page.locator('[data-test=set-domain-title] , input[data-test=set-domain-title]').first().fill('新名字网盘')
    await page.locator('[data-test=set-reguser]').getByText('关闭').click()
    assert.equal((await replied('/api/set/savesetting', () => page.locator('[data-test=save-custom]').click())).status, 1)
    await signOut()
    // The sign-in page reads the site's name and the registration switch afresh.
    await page.reload()
    await page.getByText('新名字网盘').first().waitFor()
    assert.equal(await page.getByRole('link', { name: '注册账号' }).count(), 0)
    await signIn(ADMIN)
  }, { needs: needRoutes('/api/set/setting', '/api/set/savesetting'), part: 'site' })

  step('branding and anti-hotlink rules are saved from the site screen', async () => {
    await replied('/api/zarn/getset', () => page.goto(server.base + '/setting/zarn'))
    const tabs = page.locator('[data-test=site-tabs]')
    await tabs.getByText('品牌', { exact: true }).click()
    await page.locator('[data-test=brand-copyright]').fill('© 测试网盘')
    assert.equal((await replied('/api/zarn/changecopyright', () => page.getByRole('button', { name: '保存版权' }).click())).status, 1)
    await page.getByRole('button', { name: '添加链接' }).click()
    await page.getByPlaceholder('名称').fill('帮助')
    await page.getByPlaceholder('https://').fill('https://help.example')
    assert.equal((await replied('/api/zarn/savelinklist', () => page.getByRole('button', { name: '保存链接' }).click())).status, 1)
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000'
      + '1f15c4890000000d49444154789c6360f8cfc0f01f0005000201c3f2a0a20000000049454e44ae426082', 'hex')
    await page.locator('[data-test=pic-logomin] input[type=file]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: png })
    await toast('上传成功').waitFor()
    // The preview shows the uploaded picture, not a broken image.
    await page.waitForFunction(() => {
      const img = document.querySelector('img[alt="小 Logo"]')
      return img && img.complete && img.naturalWidth === 1
    })
    assert.deepEqual((await api('/api/file/getlinklist')).data, [{ title: '帮助', uri: 'https://help.example' }])

    await tabs.getByText('防盗链', { exact: true }).click()
    await page.locator('[data-test=referer-open]').click()
    await page.locator('[data-test=referer-list]').fill('www.example.com\nimg.example.com')
    assert.equal((await replied('/api/zarn/savereferer', () => page.locator('[data-test=save-referer]').click())).status, 1)
    const set = await api('/api/zarn/getset')
    assert.equal(set.data.copyright, '© 测试网盘')
    assert.deepEqual(set.data.referer, { open: true, referers: ['www.example.com', 'img.example.com'], canempty: false })
    assert.equal(set.diypic.logomin, true)
  }, { needs: needRoutes('/api/zarn/getset', '/api/zarn/uploaddiypic'), part: 'site' })

  step('a published notice reaches the next sign-in', async () => {
    await page.goto(server.base + '/setting/zarn')
    await page.locator('[data-test=site-tabs]').getByText('公告', { exact: true }).click()
    await page.locator('[data-test=notice-add]').click()
    await page.locator('[data-test=notice-title] , input[data-test=notice-title]').first().fill('维护通知')
    await page.locator('[data-test=notice-content]').fill('今晚十点维护')
    await modal().getByRole('button', { name: '保存' }).click()
    await toast('添加成功').waitFor()
    await page.locator('[data-test=notice-table] tbody tr', { hasText: '维护通知' }).waitFor()
    await signOut()
    await signIn(BOB)
    await page.getByText('维护通知').first().waitFor()
    await signOut()
    await signIn(ADMIN)
  }, { needs: needRoutes('/api/zarn/getnoticelist', '/api/zarn/savenotice'), part: 'site' })

  step('a backup brings removed data back', async () => {
    await page.goto(server.base + '/setting/backup')
    await page.locator('[data-test=backup-take]').click()
    await toast('备份成功').waitFor()
    await page.locator('[data-test=backup-table] tbody tr').first().waitFor()
    // Change data after the backup: the group goes.
    assert.equal((await api('/api/set/delgroup', { id: ids.group })).status, 1)
    await page.locator('[data-test=backup-restore]').first().click()
    await modal().getByRole('button', { name: '确认还原' }).click()
    await toast('还原成功').waitFor()
    const tree = (await api('/api/set/getgrouplist')).data
    assert.ok(tree.find((g) => g.id === 1).children.some((g) => g.id === ids.group), JSON.stringify(tree))
  }, { needs: needRoutes('/api/set/backup', '/api/set/addbackup', '/api/set/huifubackup'), part: 'site' })

  step('all shares list a shared file, one is cancelled there and a reported one handled', async () => {
    const drive = (await api('/api/set/getdrivelist', { uid: '1' })).data[0]
    const shares = {}
    for (const name of ['公开.txt', '被举报.txt']) {
      const made = await api('/api/file/addnewfile', { name, p_file_id: 'root', driveid: String(drive.id) })
      assert.equal(made.status, 1, JSON.stringify(made))
      const shared = await api('/api/file/setshare', { fileids: [made.fileid], driveid: String(drive.id), linkshare: 1, youxiaoqi: 0 })
      assert.equal(shared.status, 1, JSON.stringify(shared))
      shares[name] = shared.data
    }
    await openMenu('全部分享', '/setting/share')
    const table = page.locator('[data-test=share-table]')
    await table.locator('tbody tr', { hasText: '被举报.txt' }).waitFor()
    await table.locator('tbody tr', { hasText: '公开.txt' }).getByRole('button', { name: '取消分享' }).click()
    await page.locator('.ant-popover').getByRole('button', { name: '取消分享' }).click()
    await toast('删除成功').waitFor()
    await table.locator('tbody tr', { hasText: '公开.txt' }).waitFor({ state: 'detached' })

    // A visitor reports the other share; handling it with the share cancelled removes the share.
    const shareid = shares['被举报.txt'].url.split('/s/')[1].split('?')[0]
    const reported = await page.request.post(server.base + '/api/addreport', { data: { content: '侵权内容', shareid, leixing: '3' } })
    assert.equal((await reported.json()).msg, '举报提交成功')
    await page.goto(server.base + '/setting/zarn')
    await page.locator('[data-test=site-tabs]').getByText('举报管理', { exact: true }).click()
    const report = page.locator('[data-test=report-table] tbody tr', { hasText: '侵权内容' })
    await report.getByText('被举报.txt').waitFor()
    await report.getByText('不当言论').waitFor()
    await report.getByRole('button', { name: '处理' }).click()
    // Cancelling the share is chosen, never ticked in advance.
    const cancelShare = modal().getByRole('checkbox', { name: '取消该分享' })
    assert.equal(await cancelShare.isChecked(), false)
    await cancelShare.check()
    await modal().getByRole('button', { name: '处理完成' }).click()
    await toast('处理完成').waitFor()
    await report.getByText('已处理').waitFor()
    assert.equal((await api('/api/set/share', { keywords: shareid })).total, 0)
  }, { needs: needRoutes('/api/set/share', '/api/zarn/getreportlist'), part: 'site' })

  // A disk step the file journal can never finish (its content gone from the disk) is kept as a
  // storage problem: the drives screen lists it for the super administrator until it is dismissed.
  step('a storage problem is listed on the drives screen until it is dismissed', async () => {
    const sql = (statement) => execFileSync('sqlite3', [path.join(server.home, 'data/dravo.db'), statement], { encoding: 'utf8' }).trim()
    sql("insert into dravo_storageproblem (server,root,op,src,dst,msg,addtime) values " +
        "('5f1e0c2a9b7d','/srv/dravo/files','rename','1/报告.txt','1/trash/报告.txt','要移动的内容已不在磁盘上',1700000000)")
    await page.goto(server.base + '/setting/drive')
    const panel = page.locator('[data-test=storage-problems]')
    const row = panel.locator('tbody tr', { hasText: '报告.txt' })
    await row.getByText('要移动的内容已不在磁盘上').waitFor()
    await row.getByRole('cell', { name: '移动', exact: true }).waitFor()
    assert.equal(await row.locator('[data-test=storage-problem-place]').textContent(),
      '/srv/dravo/files/1/报告.txt → /srv/dravo/files/1/trash/报告.txt')
    await row.locator('[data-test=storage-problem-dismiss]').click()
    await page.locator('.ant-popover').getByRole('button', { name: '忽略' }).click()
    await toast('删除成功').waitFor()
    await panel.getByText('暂无存储问题').waitFor()
    assert.equal((await api('/api/set/getstorageproblemlist')).total, 0)
  }, { needs: needRoutes('/api/set/getstorageproblemlist'), part: 'site' })

  step('no page error was raised', async () => {
    assert.deepEqual(pageErrors, [])
  })
})
