import { call, post, getToken, ApiError, replyMessage } from './http'
import * as files from './files'

// Where the file screens work: one drive of the user or one team library. A scope is a value
// with the routes and ids of its place; the listing, the uploader, the previews, the editor,
// the share dialog and the folder picker take one and never name a route themselves.
//
// Every scope has:
//   kind, id, key               "drive" | "library", the id as text, a key for stored state
//   list/search/favorites/trash one page of a view ({data, total?})
//   folders(parent)             the sub-folders of a folder (the folder picker)
//   chain(folderId)             the folders from the top down to folderId (the breadcrumbs)
//   fileInfo, downList, createFolder, addNewFile, rename, move, restore, setFavorite,
//   trash (to the recycle bin), purge, clearTrash, saveEditor
//   startUpload, chunkQuery, chunkUrl, completeUpload, oneDriveUrl, oneDriveFields
//   viewUrl, downUrl, thumbUrl  addresses reached with the session cookie, never a token
//   getShare, setShare
//   root                        the folder the screens start from ("root" for a whole place)
//   has                         which views and actions exist at all in this kind of place
//   fetchFile (optional)        saves one file itself where a plain link cannot carry the session

const text = (v) => (v === undefined || v === null ? '' : String(v))
const seg = (s) => encodeURIComponent(s || 'file')

// `project` makes it the partner page's view of one project folder of the drive:
// { root, canzip, cancollect, canshare }. The screens start at that folder and offer only
// what stays inside it (no drive-wide listings: categories, search, favourites, trash);
// the page's token lives in its tab alone, so addresses carry the folder, never a token,
// and files are fetched with the token in the header.
export function driveScope(driveid, project = null) {
  const id = text(driveid)
  if (project) return projectScope(id, project)
  return {
    kind: 'drive',
    id,
    key: 'drive:' + id,
    root: 'root',
    has: { trash: true, zip: true, favorites: true, collect: true, share: true, categories: true, search: true, preview: true, thumbs: true },
    list: (q) => files.listFolder({ ...q, driveid: id }),
    search: (q) => files.searchFiles({ ...q, driveid: id }),
    favorites: (q) => files.favList({ ...q, driveid: id, type: 'favorite' }),
    trash: (q) => files.favList({ ...q, driveid: id, type: 'trash' }),
    folders: (parent) => files.getFolderList(id, parent),
    async chain(folder) {
      const reply = await files.getFolderList(id, 'root', folder)
      const byId = new Map((reply.data || []).map((f) => [f.file_id, f]))
      const out = []
      for (let f = byId.get(folder); f; f = byId.get(f.p_file_id)) out.unshift(f)
      if (!out.length) {
        const info = await files.getFileInfo(id, folder)
        if (info.data) out.push(info.data)
      }
      return out
    },
    fileInfo: (fileid) => files.getFileInfo(id, fileid),
    downList: (parent) => files.getDownList(id, parent),
    createFolder: (parent, name) => files.createFolder(id, parent, name),
    addNewFile: (parent, name) => files.addNewFile(id, parent, name),
    rename: (fileid, name) => files.renameEntry(id, fileid, name),
    move: (ids, to, from) => files.moveEntries(id, ids, to, from),
    restore: (ids, to) => files.restoreEntries(id, ids, to),
    setFavorite: (ids, on) => files.setFavorite(ids, on),
    trashEntries: (ids) => files.deleteEntries(id, ids),
    purge: (ids) => files.trueDelete(id, ids),
    clearTrash: () => files.clearTrash(id),
    zip: (parent, ids) => files.zipEntries(id, parent, ids),
    unzip: (parent, ids) => files.unzipEntries(id, parent, ids),
    saveEditor: (fileid, content) => files.saveEditor(id, fileid, content),
    startUpload: (f) => files.startUpload({ ...f, driveid: id }),
    chunkUrl: '/api/file/putfilechunk',
    chunkQuery: () => ({ driveid: id }),
    completeUpload: (fields) => files.completeUpload({ ...fields, driveid: id }),
    oneDriveUrl: '/api/file/uploadonedrive',
    oneDriveFields: () => ({ driveid: id }),
    viewUrl: files.viewUrl,
    downUrl: files.downUrl,
    thumbUrl: files.thumbUrl,
    getShare: (fileid) => files.getShare(id, fileid),
    setShare: (fields) => call('/api/file/setshare', { ...fields, driveid: id }),
  }
}

function projectScope(id, { root, canzip = false, cancollect = false, canshare = false }) {
  const base = driveScope(id)
  const projectfileid = text(root) || 'root'
  const mark = (url) => url + (url.includes('?') ? '&' : '?') + 'projectfileid=' + encodeURIComponent(projectfileid)
  return {
    ...base,
    key: 'project:' + id + ':' + projectfileid,
    root: projectfileid,
    has: { trash: false, zip: !!canzip, favorites: false, collect: !!cancollect, share: !!canshare, categories: false, search: false, preview: false, thumbs: false },
    async chain(folder) {
      if (folder === projectfileid) return []
      const reply = await files.getFolderList(id, projectfileid, folder)
      const byId = new Map((reply.data || []).map((f) => [f.file_id, f]))
      const out = []
      for (let f = byId.get(folder); f; f = byId.get(f.p_file_id)) out.unshift(f)
      return out
    },
    chunkQuery: () => ({ driveid: id, projectfileid }),
    oneDriveFields: () => ({ driveid: id, projectfileid }),
    viewUrl: (f, extra = '') => mark(files.viewUrl(f, extra)),
    downUrl: (f) => mark(files.downUrl(f)),
    thumbUrl: (f) => mark(files.thumbUrl(f)),
    async fetchFile(f) {
      const res = await fetch(mark(files.downUrl(f)), { headers: { Authorization: 'Bearer ' + getToken() }, credentials: 'omit' })
      if (!res.ok) throw new ApiError(`下载失败 (HTTP ${res.status})`, null, res.status)
      const url = URL.createObjectURL(await res.blob())
      const a = document.createElement('a')
      a.href = url
      a.download = f.name
      document.body.appendChild(a)
      a.click()
      a.remove()
      setTimeout(() => URL.revokeObjectURL(url), 60000)
    },
  }
}

// A team library. Its listings of favourites, the trash and searches run across every library
// the user may read; the server judges every action by the user's level.
export function libraryScope(libid) {
  const id = text(libid)
  const L = (path, body = {}) => call('/api/library/' + path, { ...body, libid: id })
  const listing = (type, { p_file_id = '', category = '', keywords = '', order_by = '', order_direction = '', page = 1, limit = 500 }) =>
    L('filelist', { type, p_file_id: text(p_file_id), category, keywords, order_by, order_direction, page, limit })
  return {
    kind: 'library',
    id,
    key: 'library:' + id,
    root: 'root',
    has: { trash: true, zip: false, favorites: true, collect: true, share: true, categories: true, search: true, preview: true, thumbs: true },
    list: (q) => listing('', { ...q, p_file_id: q.category ? '' : q.p_file_id }),
    search: (q) => listing('search', q),
    favorites: (q) => listing('favorite', q),
    trash: (q) => listing('trash', q),
    folders: (parent) => listing('folder', { p_file_id: parent, page: 0, limit: 0, order_by: 'name', order_direction: 'ascend' }),
    async chain(folder) {
      // Up from the folder through its parents; a loop in a damaged tree ends the walk.
      const out = []
      const seen = new Set()
      for (let at = folder; at && at !== 'root' && !seen.has(at); ) {
        seen.add(at)
        const reply = await call('/api/library/getfileinfo', { libid: id, file_id: at })
        if (!reply.data) break
        out.unshift(reply.data)
        at = reply.data.p_file_id
      }
      return out
    },
    fileInfo: (fileid) => call('/api/library/getfileinfo', { libid: id, file_id: fileid }),
    downList: (parent) => L('getdownlist', { p_file_id: parent }),
    createFolder: (parent, name) => L('createfolder', { p_file_id: parent, name }),
    addNewFile: (parent, name) => L('addnewfile', { p_file_id: parent, name }),
    rename: (fileid, name) => L('renamefile', { fileid, name }),
    // `tolib` moves into another library (same storage only; the server says when not).
    move: (ids, to, from, tolib = '') =>
      tolib && tolib !== id ? L('libfilesmoveto', { file_ids: ids, to_file_id: to, tolibid: text(tolib) }) : L('filesmoveto', { file_ids: ids, to_file_id: to }),
    restore: (ids, to) => L('restore', { file_ids: ids, to_file_id: to, tolibid: id, p_file_id: 'trash' }),
    setFavorite: (ids, on) => call('/api/library/setfavorite', { fileids: ids, favorite: on }),
    trashEntries: (ids) => L('deletefiles', { fileids: ids }),
    purge: (ids) => call('/api/library/truedelete', { fileids: ids }),
    clearTrash: () => call('/api/library/cleartrash', {}),
    zip: () => Promise.reject(new ApiError('资料库不支持压缩')),
    unzip: () => Promise.reject(new ApiError('资料库不支持解压')),
    saveEditor: (fileid, content) => L('saveeditor', { fileid, content }),
    async startUpload({ p_file_id, name, filehash, filesize }) {
      const reply = await post('/api/library/createfile', { type: 'file', name, libid: id, p_file_id, filehash, filesize: text(filesize) })
      if (reply.status !== 1 && reply.status !== 2) throw new ApiError(replyMessage(reply, '上传失败'), reply)
      return reply
    },
    chunkUrl: '/api/library/putfilechunk',
    chunkQuery: () => ({ libid: id }),
    completeUpload: (fields) => {
      const { driveid, ...rest } = fields
      return call('/api/library/complateupload', { ...rest, libid: id })
    },
    oneDriveUrl: '/api/library/uploadonedrive',
    oneDriveFields: () => ({ libid: id }),
    viewUrl: (f, extra = '') => `/api/library/view/${f.file_id}/${seg(f.name)}${extra}`,
    downUrl: (f) => `/api/library/down/${f.file_id}/${seg(f.name)}`,
    thumbUrl: (f) => `/api/library/thumb/${f.file_id}`,
    getShare: (fileid) => call('/api/library/getshare', { libid: Number(id), fileid }),
    setShare: (fields) => call('/api/library/setshare', { ...fields, libid: id }),
  }
}

// The scope of a file screen's address: ?lib=ID is a library, else ?drive=ID.
export function scopeOf(query) {
  if (query.lib) return libraryScope(query.lib)
  return driveScope(query.drive || '')
}
