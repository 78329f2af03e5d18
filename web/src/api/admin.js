import { post, call, getToken, ApiError, replyMessage } from './http'

// The administration routes. `call` requires status 1 and throws the server's own
// message otherwise; the few routes whose other statuses mean something use `post`.

// The side menu rows the rules grant, fetched once per sign-in token: the frame
// shows them, the administration screens check their own entry against them.
let menuCache = { token: null, promise: null }
export function grantedMenu() {
  const token = getToken()
  if (menuCache.token !== token || !menuCache.promise) {
    // Only an answer is kept: after a failed request the next screen asks again.
    const promise = post('/api/file/getsidelist').then(
      (reply) => (reply.status === 1 && Array.isArray(reply.data) ? reply.data : []),
      () => {
        if (menuCache.promise === promise) menuCache = { token: null, promise: null }
        return []
      },
    )
    menuCache = { token, promise }
  }
  return menuCache.promise
}

export function menuPaths(rows) {
  const out = new Set()
  const walk = (list) => {
    for (const r of list || []) {
      if (r.frontpath) out.add(r.frontpath)
      walk(r.children)
    }
  }
  walk(rows)
  return out
}

// Users.
export const getUserList = (req) => call('/api/set/getuserlist', req)
export const saveUser = (user) => call('/api/set/adduser', user)
export const delUser = (id, backup) => call('/api/set/deluser', { id: Number(id), backup: !!backup })
export const getPublicUsers = (keywords = '') => call('/api/set/getpublicuserlist', { keywords })

// Groups and rules.
export const getGroupList = () => call('/api/set/getgrouplist')
export const getPublicGroups = () => call('/api/set/getpublicgroup')
export const saveGroup = (g) => call('/api/set/savegroup', { id: Number(g.id) || 0, pid: Number(g.pid) || 0, title: g.title, status: Number(g.status) })
export const delGroup = (id) => call('/api/set/delgroup', { id: Number(id) })
export const getAccessList = (id) => call('/api/set/getaccesslist', { id: Number(id) })
export const setAccess = (gid, rules) => call('/api/set/setaccess', { gid: String(gid), rules: rules.map(String) })

// Storage policies. Every value of a policy save travels as text.
export const getPloyList = (req) => call('/api/set/getploylist', req)
export const getPublicPloys = () => call('/api/set/getpublicploy')
export function savePloy(fields) {
  const body = {}
  for (const [k, v] of Object.entries(fields)) body[k] = v === undefined || v === null ? '' : String(v)
  return call('/api/set/saveploy', body)
}
export const setPloyDef = (id, capacity, unit) => call('/api/set/setploydef', { id: Number(id), capacity: Number(capacity) || 0, unit })
// Walks a drive's folder into the tree in the background.
export const scanDrive = (id) => call('/api/set/saomiaofile', { saomiaoid: Number(id) })
export const delPloy = (id) => call('/api/set/delploy', { id: Number(id) })
export const resetPloyThumb = (id) => call('/api/set/resetploythumb', { id: Number(id) })
export const getPloyAuth = (id) => call('/api/set/getployauth', { id: Number(id) })

// Drives. The save takes texts only.
export const getDriveList = (req) => call('/api/set/getdrivelist', req)
export const getDriveAdditions = (driveid, uid) => call('/api/set/getdriveadditionlist', { driveid: String(driveid), uid: String(uid) })
export function saveDrive(d) {
  const body = {}
  for (const k of ['id', 'name', 'uid', 'ployid', 'capacity', 'unit']) body[k] = d[k] === undefined || d[k] === null ? '' : String(d[k])
  return call('/api/set/savedrive', body)
}
export const delDrive = (id, backup) => call('/api/set/deldrive', { id: Number(id), backup: !!backup })
// Disk steps of the file trees that can never be done (content gone from the disk), kept for
// the super administrators until they dismiss them.
export const getStorageProblems = (req) => call('/api/set/getstorageproblemlist', req)
export const delStorageProblem = (id) => call('/api/set/delstorageproblem', { id: Number(id) })

// All files of every drive and library.
export const getAllFiles = (req) => call('/api/set/allfilelist', req)
// The preview route answers a redirect or the picture itself; the token rides in
// the query because a new tab sends no Authorization header.
export function previewUrl(file, libid, office = false) {
  const q = new URLSearchParams({ libid: libid ? String(libid) : '0', token: getToken() })
  if (office) q.set('type', 'office')
  return `/api/set/preview/${encodeURIComponent(file.file_id)}?${q}`
}

// Settings.
export const getSettings = () => call('/api/set/setting')
export const saveSettings = (leixing, params) => call('/api/set/savesetting', { leixing, params })
export const getSiteSet = () => call('/api/zarn/getset')
export const saveSiteSet = (s) => call('/api/zarn/saveset', s)
export const saveReferer = (open, referers, canempty) => call('/api/zarn/savereferer', { open: !!open, referers, canempty: !!canempty })

// Notices and branding.
export const getNoticeList = (req) => call('/api/zarn/getnoticelist', req)
export const saveNotice = (n) => call('/api/zarn/savenotice', { id: n.id ? String(n.id) : '', title: n.title, content: n.content, status: String(n.status) })
export const delNotice = (id) => call('/api/zarn/delnotice', { id: Number(id) })
export const changeCopyright = (copyright) => call('/api/zarn/changecopyright', { copyright })
export async function saveLinkList(list) {
  const reply = await post('/api/zarn/savelinklist', list.map((l) => ({ title: l.title, uri: l.uri })))
  if (reply.status !== 1) throw new ApiError(replyMessage(reply), reply)
  return reply
}
export const getLinkList = () => call('/api/file/getlinklist')
export async function uploadDiyPic(leixing, file) {
  const form = new FormData()
  form.append('leixing', leixing)
  form.append('file', file)
  const headers = {}
  const token = getToken()
  if (token) headers.Authorization = 'Bearer ' + token
  let res
  try {
    res = await fetch('/api/zarn/uploaddiypic', { method: 'POST', body: form, headers, credentials: 'same-origin' })
  } catch (e) {
    throw new ApiError('无法连接服务器，请检查网络')
  }
  const reply = await res.json().catch(() => null)
  if (!reply || reply.status !== 1) throw new ApiError(replyMessage(reply, `上传失败 (HTTP ${res.status})`), reply, res.status)
  return reply
}

// Backups.
export const getBackupList = () => call('/api/set/backup')
export const addBackup = () => call('/api/set/addbackup')
const backupKey = (b) => ({ addtime: Number(b.addtime), version: b.version, sqltype: b.sqltype })
export const restoreBackup = (b) => call('/api/set/huifubackup', backupKey(b))
export const delBackup = (b) => call('/api/set/delbackup', backupKey(b))
export function backupDownloadUrl(b) {
  const q = new URLSearchParams({ addtime: String(b.addtime), version: b.version, sqltype: b.sqltype, token: getToken() })
  return `/api/set/downloadbackup?${q}`
}

// The update check reports failure with status 0, so the caller reads the reply.
export const checkUpdate = () => post('/api/file/checkupdate')
export const downloadUpdate = (version) => call('/api/set/downloadupdate', { version })

// Shares and abuse reports.
export const getAllShares = (req) => call('/api/set/share', req)
export const cancelShare = (id) => call('/api/set/cancelshare', { id: Number(id) })
export const getReportList = (req) => call('/api/zarn/getreportlist', req)
export const saveReport = (id, cancelshare, disableuser) =>
  call('/api/zarn/savereport', { id: String(id), cancelshare: cancelshare ? '1' : '0', disableuser: disableuser ? '1' : '0' })
export const delReport = (id) => call('/api/zarn/delreport', { id: Number(id) })
