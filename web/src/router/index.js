import { createRouter, createWebHistory } from 'vue-router'
import { message } from 'ant-design-vue'
import { session, bootstrap, onSessionExpired } from '@/lib/session'
import { adminRoutes } from '@/views/admin/routes'

// Screens of the signed-in frame. Later features add their routes here (files,
// shares, libraries, administration); the side menu links to them by path. A screen with a
// `right` opens only for those whose rules hold it (`has` reads the feature flags); the others
// are told which rule they miss (see FrameLayout).
const frameRoutes = [
  { path: '', name: 'dashboard', component: () => import('@/views/DashboardView.vue'), meta: { title: '首页' } },
  { path: 'profile', name: 'profile', component: () => import('@/views/ProfileView.vue'), meta: { title: '个人中心' } },
  // Not /webdav: that address belongs to the WebDAV server, which asks a browser to sign in.
  { path: 'davaccounts', name: 'webdav', component: () => import('@/views/WebdavView.vue'), meta: { title: 'WebDAV 账号' } },
  { path: 'devices', name: 'devices', component: () => import('@/views/DevicesView.vue'), meta: { title: '设备管理' } },
  { path: 'files', name: 'files', component: () => import('@/views/files/FilesView.vue'), meta: { title: '我的文件' } },
  { path: 'library', name: 'library', component: () => import('@/views/files/LibrariesView.vue'), meta: { title: '资料库' } },
  // A library's entries: the file screen with the library scope.
  { path: 'library/files', name: 'libfiles', component: () => import('@/views/files/FilesView.vue'), meta: { title: '资料库' } },
  { path: 'myshare', name: 'myshare', component: () => import('@/views/files/MySharesView.vue'), meta: { title: '我的分享', right: { has: (d) => !!(d.shareauth && d.shareauth.canshare), screen: '分享', rule: '分享权限' } } },
  { path: 'sharetome', name: 'sharetome', component: () => import('@/views/files/ShareToMeView.vue'), meta: { title: '分享给我' } },
  { path: 'chat', name: 'chat', component: () => import('@/views/chat/ChatView.vue'), meta: { title: '即时通讯' } },
  { path: 'notes', name: 'notes', component: () => import('@/views/notes/NotesView.vue'), meta: { title: '我的笔记' } },
  { path: 'assistant', name: 'assistant', component: () => import('@/views/assistant/AssistantView.vue'), meta: { title: '智能助手' } },
  { path: 'downloads', name: 'downloads', component: () => import('@/views/downloads/DownloadsView.vue'), meta: { title: '离线下载', right: { has: (d) => !!d.canaria2, screen: '离线下载', rule: '离线下载列表' } } },
  { path: 'album', name: 'album', component: () => import('@/views/album/AlbumView.vue'), meta: { title: '我的相册', right: { has: (d) => !!d.canalbum, screen: '相册', rule: '相册' } } },
  { path: 'hosting', name: 'hosting', component: () => import('@/views/hosting/HostingView.vue'), meta: { title: '图床', right: { has: (d) => !!d.cantuchuang, screen: '图床', rule: '图床' } } },
  { path: 'buy', name: 'buy', component: () => import('@/views/paid/StoreView.vue'), meta: { title: '购买服务' } },
  { path: 'orders', name: 'orders', component: () => import('@/views/paid/OrdersView.vue'), meta: { title: '我的订单' } },
  { path: 'income', name: 'income', component: () => import('@/views/paid/IncomeView.vue'), meta: { title: '我的收益' } },
  ...adminRoutes,
  { path: 'setting/:section(.*)', name: 'setting', component: () => import('@/views/PendingView.vue'), meta: { title: '系统管理' } },
  { path: ':missing(.*)*', name: 'missing', component: () => import('@/views/NotFoundView.vue'), meta: { title: '页面不存在' } },
]

const routes = [
  { path: '/install', name: 'install', component: () => import('@/views/InstallView.vue'), meta: { public: true, title: '系统安装' } },
  { path: '/login', name: 'login', component: () => import('@/views/LoginView.vue'), meta: { public: true, guest: true, title: '登录' } },
  { path: '/register', name: 'register', component: () => import('@/views/RegisterView.vue'), meta: { public: true, guest: true, title: '注册' } },
  { path: '/binduser', name: 'binduser', component: () => import('@/views/BindUserView.vue'), meta: { public: true, guest: true, title: '绑定账号' } },
  { path: '/forget', name: 'forget', component: () => import('@/views/ForgetView.vue'), meta: { public: true, guest: true, title: '找回密码' } },
  // The frame and its screens load after sign-in: the sign-in page carries none of their code.
  { path: '/', component: () => import('@/layouts/FrameLayout.vue'), children: frameRoutes },
]

export const router = createRouter({
  history: createWebHistory('/'),
  routes,
  // A new screen opens at its top; back and forward return to where the screen was left.
  scrollBehavior: (to, from, saved) => saved || (to.path === from.path ? false : { top: 0 }),
})

router.beforeEach(async (to) => {
  if (!session.ready) {
    // The first screen's code loads while the server is asked about the session, not after:
    // on a slow link each wait in turn costs a round trip.
    for (const record of to.matched) {
      const load = record.components && record.components.default
      if (typeof load === 'function' && !load.__vccOpts && !load.render) load().catch(() => {})
    }
    try {
      await bootstrap()
    } catch (e) {
      message.error(e.message)
      session.ready = true
    }
  }
  if (session.installNeeded) return to.name === 'install' ? true : { name: 'install' }
  if (to.name === 'install') return session.signedIn ? { name: 'dashboard' } : { name: 'login' }
  if (!to.meta.public && !session.signedIn) {
    return { name: 'login', query: to.fullPath !== '/' ? { redirect: to.fullPath } : {} }
  }
  if (to.meta.guest && session.signedIn) return { name: 'dashboard' }
  return true
})

router.afterEach((to) => {
  const site = session.domaintitle || 'Dravonet'
  document.title = to.meta.title ? `${to.meta.title} - ${site}` : site
})

// A screen whose code cannot be fetched (the server is down or restarting) says so and is asked
// for again: once the server answers, the screen is opened again (with a fresh page if the
// browser keeps the failed fetch). Going elsewhere meanwhile ends the retry.
const LOAD_FAILED = /Failed to fetch dynamically imported module|Importing a module script failed|error loading dynamically imported module|Unable to preload CSS/i
const RETRY_MS = 3000
const retry = { timer: null, to: '', tries: 0 }
function stopRetry() {
  clearTimeout(retry.timer)
  retry.timer = null
  message.destroy('screen-load')
}
async function serverAnswers() {
  try {
    const res = await fetch('/assets/assets/index.js', { method: 'HEAD', cache: 'no-store' })
    return res.ok
  } catch (e) {
    return false
  }
}
router.onError((err, to) => {
  if (!to || !LOAD_FAILED.test(String((err && err.message) || err))) return
  const again = retry.to === to.fullPath
  retry.to = to.fullPath
  retry.tries = again ? retry.tries + 1 : 0
  message.error({ content: '无法连接服务器，页面未能加载，正在重试…', key: 'screen-load', duration: 0 })
  const attempt = async () => {
    if (!(await serverAnswers())) {
      retry.timer = setTimeout(attempt, RETRY_MS)
      return
    }
    if (retry.tries > 0) window.location.assign(to.fullPath)
    else router.push(to.fullPath)
  }
  clearTimeout(retry.timer)
  retry.timer = setTimeout(attempt, again ? RETRY_MS : 0)
})
router.afterEach((to, from, failure) => {
  if (!failure && retry.to) {
    retry.to = ''
    stopRetry()
  }
})

onSessionExpired((msg) => {
  message.warning(msg || '登录失效，请重新登录')
  router.push({ name: 'login' })
})
