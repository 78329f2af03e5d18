import { getUserList, getGroupList, getAccessList } from '@/api/admin'

// The rights of the person's own screens, by the id of their rule in the installed rules
// table (the rules table never changes after installation). A group holds a right when the
// rule is granted to it or to one of the groups above it.
export const USER_RIGHTS = [
  { id: '68', label: '分享', rule: '分享权限' },
  { id: '26', label: '资料库', rule: '资料库列表' },
  { id: '55', label: '离线下载', rule: '离线下载列表' },
  { id: '111', label: '相册', rule: '相册' },
  { id: '115', label: '图床', rule: '图床' },
]
export const LIBRARY_RIGHT = '26'

const split = (rules) => String(rules || '').split(',').filter(Boolean)
const pathIds = (path) => String(path || '').split('/').filter(Boolean)

// Reads rule grants through the administration routes, each group once. Every answer is null
// when those routes are closed to the caller: the rights are then unknown.
export function rightsReader() {
  let tree = null
  const own = new Map()
  function groupPaths() {
    if (!tree) {
      tree = getGroupList().then((reply) => {
        const paths = new Map()
        const walk = (list) => (list || []).forEach((g) => (paths.set(String(g.id), g.path || `/${g.id}`), walk(g.children)))
        walk(reply.data)
        return paths
      })
    }
    return tree
  }
  function rulesOf(id) {
    const key = String(id)
    if (!own.has(key)) own.set(key, getAccessList(key).then((reply) => split(reply.rules)))
    return own.get(key)
  }
  // The rule ids a group holds, its own and those of the groups above it.
  async function ofGroups(ids) {
    try {
      const paths = await groupPaths()
      const chain = new Set()
      for (const id of ids) for (const g of pathIds(paths.get(String(id)) || `/${id}`)) chain.add(g)
      const out = new Set()
      for (const rules of await Promise.all([...chain].map(rulesOf))) rules.forEach((r) => out.add(r))
      return out
    } catch (e) {
      return null
    }
  }
  // The rule ids a user holds through every group they belong to.
  async function ofUser(username) {
    try {
      const reply = await getUserList({ keywords: username, page: 1, limit: 50 })
      const user = (reply.data || []).find((u) => u.username === username)
      if (!user) return null
      return ofGroups(user.groupids || [])
    } catch (e) {
      return null
    }
  }
  return { ofGroups, ofUser, forget: (id) => own.delete(String(id)) }
}
