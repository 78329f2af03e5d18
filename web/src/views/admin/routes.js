import { grantedMenu, menuPaths } from '@/api/admin'
import { listDocsets } from '@/api/docs'
import { getFrontAuth } from '@/api/account'
import './admin.css'

// The administration screens of the signed-in frame. A screen that belongs to a
// menu entry opens only when the rules granted that entry (the menu the server
// sends); the others are reached from those screens, and the server's guard on
// each route is the final word.
function needsMenu(path) {
  return async () => {
    const granted = menuPaths(await grantedMenu())
    return granted.has(path) ? true : { name: 'admin-denied', query: { from: path } }
  }
}

// A screen whose menu entry the installation keeps hidden: it opens when the rules grant
// that entry, or else when the server grants the screen's own list route.
function needsRule(path, probe) {
  return async () => {
    if (menuPaths(await grantedMenu()).has(path)) return true
    try {
      await probe()
      return true
    } catch (e) {
      return { name: 'admin-denied', query: { from: path } }
    }
  }
}

const screen = (path, name, title, load, menu = true) => ({
  path: path.slice(1),
  name,
  component: load,
  meta: { title },
  beforeEnter: menu ? needsMenu(path) : undefined,
})

export const adminRoutes = [
  screen('/setting/user', 'admin-users', '用户管理', () => import('./UsersView.vue')),
  screen('/setting/auth', 'admin-groups', '权限设置', () => import('./GroupsView.vue')),
  screen('/setting/ploy', 'admin-ploys', '存储策略', () => import('./PloysView.vue')),
  screen('/setting/drive', 'admin-drives', '存储空间', () => import('./DrivesView.vue')),
  screen('/setting/files', 'admin-files', '全部文件', () => import('./AllFilesView.vue'), false),
  screen('/setting/set', 'admin-settings', '基本设置', () => import('./SettingsView.vue')),
  screen('/setting/zarn', 'admin-site', '增值服务', () => import('./SiteView.vue')),
  { ...screen('/setting/docs', 'admin-docs', '在线文档', () => import('./DocsView.vue'), false), beforeEnter: needsRule('/setting/docs', () => listDocsets({ limit: 1 })) },
  screen('/setting/share', 'admin-shares', '全部分享', () => import('./SharesView.vue')),
  // The backup entry is switched off in the installed menu; the settings screen links here.
  screen('/setting/backup', 'admin-backups', '系统备份', () => import('./BackupsView.vue'), false),
  // No rule carries the model settings: they are the super administrators' alone.
  {
    path: 'setting/llm',
    name: 'admin-models',
    component: () => import('./ModelsView.vue'),
    meta: { title: '模型设置' },
    beforeEnter: async () => {
      const admin = await getFrontAuth().then((r) => !!r.isadmin, () => false)
      return admin ? true : { name: 'admin-denied', query: { from: '/setting/llm' } }
    },
  },
  { path: 'setting/denied', name: 'admin-denied', component: () => import('./DeniedView.vue'), meta: { title: '没有权限' } },
]
