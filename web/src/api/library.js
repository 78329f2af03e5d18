import { call } from './http'

// The team library registry, its grants and its scan. The listings and changes of the
// entries inside a library are the library scope's (scope.js).

const num = (v) => Number(v)

// The libraries the user owns or is granted (every one for a library super administrator),
// each with the user's rights on it as flags.
export const libraryList = () => call('/api/library/list', { page: 0, limit: 0, order_by: 'name', order_direction: 'ascend' })
export const getLibraryInfo = (libid) => call('/api/library/getinfo', { libid: String(libid) })
// A new library on the library folder, or (for super administrators) on a storage policy.
export const createLibrary = (name, ployid = 0) => call('/api/library/save', { name, ployid: num(ployid) || 0 })
export const renameLibrary = (id, name) => call('/api/library/update', { id: num(id), name })
export const deleteLibraries = (ids) => call('/api/library/delete', { libids: ids.map(num) })
export const scanLibrary = (id) => call('/api/library/saomiaolibrary', { id: num(id) })

// Grants: one user or one group at level 1 (manage), 2 (read and write), 3 (download) or 4 (view).
export const grantList = (libid) => call('/api/library/getlibauthlist', { libid: num(libid) })
const VIEW_ONLY = 4
export const setGrantLevel = (libid, libauthid, auth) => call('/api/library/addlibauth', { libid: num(libid), libauthid: num(libauthid), auth: num(auth) })
// A grant made here ends at the lowest level (view only), so that granting more is a choice: the
// server starts every new grant at read and write, so the level change follows the grant. The
// reply is the grant's own.
export async function addGrant(libid, { uid = 0, groupid = 0 }) {
  const added = await call('/api/library/addlibauth', { libid: num(libid), uid: num(uid), groupid: num(groupid) })
  const mine = (g) => (num(uid) > 0 ? num(g.uid) === num(uid) : num(g.uid) === 0 && num(g.groupid) === num(groupid))
  const grant = ((await grantList(libid)).data || []).find(mine)
  if (!grant) throw new Error('获取失败')
  await setGrantLevel(libid, grant.id, VIEW_ONLY)
  return added
}
export const deleteGrant = (libid, libauthid) => call('/api/library/dellibauth', { libid: num(libid), libauthid: num(libauthid) })
// Hands the library to the user of a personal grant; the old owner takes that grant.
export const transferLibrary = (libid, libauthid) => call('/api/library/zhuanrang', { libid: num(libid), libauthid: num(libauthid) })

export const LEVELS = [
  { value: 1, label: '管理' },
  { value: 2, label: '读写' },
  { value: 3, label: '下载' },
  { value: 4, label: '仅查看' },
]
