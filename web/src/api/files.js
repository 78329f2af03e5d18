import { post, call, getToken, ApiError, replyMessage } from './http'

// The personal file routes. Listing keys travel as the server binds them: ids and
// names as texts, page and limit as numbers.

const text = (v) => (v === undefined || v === null ? '' : String(v))

// Drives and space.
export const getDriveList = () => call('/api/file/getdrivelist')
export const getStorageDetails = () => call('/api/file/getstoragedetails')

// Listings. `list` pages only when page ≥ 1 and limit > 0; search and favlist always page.
export function listFolder({ driveid, p_file_id, category = '', keywords = '', order_by = '', order_direction = '', page = 1, limit = 500 }) {
  return call('/api/file/list', {
    driveid: text(driveid), p_file_id: category ? '' : text(p_file_id), category, keywords,
    order_by, order_direction, page, limit, type: '',
  })
}
export function searchFiles({ driveid, keywords = '', category = '', order_by = '', order_direction = '', page = 1, limit = 500 }) {
  return call('/api/file/search', { driveid: text(driveid), keywords, category, order_by, order_direction, page, limit, type: 'search' })
}
export function favList({ driveid, type, order_by = '', order_direction = '', page = 1, limit = 500 }) {
  return call('/api/file/favlist', { driveid: text(driveid), type, leixing: 'file', order_by, order_direction, page, limit })
}
// Folders of one parent plus, with `tofileid`, every level down to that folder.
export const getFolderList = (driveid, p_file_id = 'root', tofileid = '') =>
  call('/api/file/getfolderlist', { driveid: text(driveid), p_file_id, tofileid, page: 0, limit: 0, order_by: 'name', order_direction: 'ascend' })
export const getDownList = (driveid, p_file_id) => call('/api/file/getdownlist', { driveid: text(driveid), p_file_id })
export const getFileInfo = (driveid, file_id) => call('/api/file/get', { driveid: text(driveid), file_id })

// Changes.
export const createFolder = (driveid, p_file_id, name) =>
  call('/api/file/create', { type: 'folder', name, driveid: text(driveid), p_file_id })
export const addNewFile = (driveid, p_file_id, name) => call('/api/file/addnewfile', { driveid: text(driveid), p_file_id, name })
export const renameEntry = (driveid, fileid, name) => call('/api/file/rename', { driveid: text(driveid), fileid, name })
export const moveEntries = (driveid, file_ids, to_file_id, p_file_id = '') =>
  call('/api/file/filesmoveto', { driveid: text(driveid), file_ids, to_file_id, p_file_id })
export const restoreEntries = (driveid, file_ids, to_file_id = 'root') =>
  call('/api/file/restore', { driveid: text(driveid), file_ids, to_file_id, p_file_id: 'trash' })
export const setFavorite = (fileids, favorite) => call('/api/file/setfavorite', { fileids, favorite })
export const deleteEntries = (driveid, fileids) => call('/api/file/delete', { driveid: text(driveid), fileids })
export const trueDelete = (driveid, fileids) => call('/api/file/truedelete', { driveid: text(driveid), fileids })
export const clearTrash = (driveid) => call('/api/file/cleartrash', { driveid: text(driveid) })
export const zipEntries = (driveid, pfileid, fileids) => call('/api/file/yasuofiles', { driveid: text(driveid), pfileid, fileids })
export const unzipEntries = (driveid, pfileid, fileids) => call('/api/file/jieyafiles', { driveid: text(driveid), pfileid, fileids })
export const saveEditor = (driveid, fileid, content) => call('/api/file/saveeditor', { driveid: text(driveid), fileid, content })

// Uploads. The start answers status 1 (done: instant upload or the name exists) or
// 2 (send the content); the caller reads the reply.
export async function startUpload({ driveid, p_file_id, name, filehash, filesize }) {
  const reply = await post('/api/file/create', {
    type: 'file', name, driveid: text(driveid), p_file_id, filehash, filesize: text(filesize),
  })
  if (reply.status !== 1 && reply.status !== 2) throw new ApiError(replyMessage(reply, '上传失败'), reply)
  return reply
}
export const completeUpload = (fields) => call('/api/file/complateuploadv2', fields)

// One raw chunk; any HTTP status but 200 is a failed chunk. Resolves with the
// reply, rejects with an ApiError; `signal` aborts the request.
export function putChunk(route, query, blob, onProgress, signal) {
  const qs = new URLSearchParams(query).toString()
  return sendXhr('PUT', route + '?' + qs, blob, { auth: true, onProgress, signal }).then((x) => {
    let reply = null
    try {
      reply = JSON.parse(x.responseText)
    } catch (e) {
      reply = null
    }
    if (x.status !== 200 || !reply || reply.status !== 1) throw new ApiError(replyMessage(reply, `分片上传失败 (HTTP ${x.status})`), reply, x.status)
    return reply
  })
}

// A PUT (or POST) straight to a store address, with progress. Resolves with the XHR.
export function sendXhr(method, url, body, { auth = false, headers = {}, onProgress, signal } = {}) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest()
    x.open(method, url)
    if (auth && getToken()) x.setRequestHeader('Authorization', 'Bearer ' + getToken())
    for (const [k, v] of Object.entries(headers)) x.setRequestHeader(k, v)
    if (onProgress) x.upload.onprogress = (e) => onProgress(e.loaded)
    x.onload = () => resolve(x)
    x.onerror = () => reject(new ApiError('网络错误，上传中断'))
    x.onabort = () => reject(new ApiError('已取消', null, -1))
    if (signal) {
      if (signal.aborted) return reject(new ApiError('已取消', null, -1))
      signal.addEventListener('abort', () => x.abort(), { once: true })
    }
    x.send(body)
  })
}

// Delivery addresses. The browser sends the "token" cookie with these GETs.
const seg = (s) => encodeURIComponent(s || 'file')
export const viewUrl = (f, extra = '') => `/api/file/view/${f.file_id}/${seg(f.name)}${extra}`
export const downUrl = (f) => `/api/file/down/${f.file_id}/${seg(f.name)}`
export const thumbUrl = (f) => `/api/file/thumb/${f.file_id}`

// Shares.
export const getShare = (driveid, fileid) => call('/api/file/getshare', { driveid: text(driveid), fileid })
export const saveShare = (fields) => call('/api/file/appsetshare', fields)
// `leixing` "file" lists the shares of one drive, "library" those of library entries.
export const shareList = ({ driveid, page = 1, limit = 100, leixing = 'file' }) =>
  call('/api/file/sharelist', { driveid: text(driveid), page, limit, order_by: 'sharetime', order_direction: 'descend', leixing })
export const deleteShares = (driveid, shareids) => call('/api/file/sharedelete', { driveid: text(driveid), shareids })
export const deleteLibraryShares = (shareids) => call('/api/library/sharedelete', { shareids })
export const clearShare = (driveid, fileids) => call('/api/file/clearshare', { driveid: text(driveid), fileids })
export const shareToMe = ({ p_file_id = 'root', shareid = '', page = 1, limit = 100 }) =>
  call('/api/file/sharetome', { p_file_id, shareid, page, limit, type: 'all', order_by: 'sharetime', order_direction: 'descend' })
export const shareDownUrl = (f) => `/api/file/sharedown/${f.share_id}/${f.file_id}/${seg(f.name)}`
export const publicUsers = (keywords = '') => call('/api/file/getpublicuserlist', { keywords })
export const publicGroups = () => call('/api/file/getpublicgroup')
