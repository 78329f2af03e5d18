import { call } from './http'

// Offline downloads and the download nodes. Ids travel as texts, as the server binds them.
const text = (v) => (v === undefined || v === null ? '' : String(v))

export const getDownloads = (type, page = 1, limit = 100) => call('/api/aria2/list', { type, page, limit })
// `url` holds one address per line; `dst` is the target folder's path ("/" for the drive's root).
export const addDownloads = ({ driveid, url, pfileid, dst }) =>
  call('/api/aria2/add', { driveid: text(driveid), url, pfileid: text(pfileid), dst })
// Without an id these act on every download of the person.
export const startDownload = (id = '') => call('/api/aria2/setstart', { id: text(id) })
export const pauseDownload = (id = '') => call('/api/aria2/setpause', { id: text(id) })
export const cancelDownload = (id = '') => call('/api/aria2/setcancel', { id: text(id) })
export const selectFiles = (id, fileids) => call('/api/aria2/selectfiles', { id: text(id), fileids: fileids.map(text) })
export const retryTransfer = (id) => call('/api/aria2/retryzhuancun', { id: text(id) })
export const testDaemon = () => call('/api/aria2/testaria2')

export const getNodes = ({ keywords = '', status = '', page = 1, limit = 50 } = {}) =>
  call('/api/zarn/getaria2list', { keywords, status, page, limit })
// A blank token on an edit keeps the stored one.
export const saveNode = (n) =>
  call('/api/zarn/savearia2', { id: text(n.id || ''), title: n.title, address: n.address, port: text(n.port), token: n.token || '' })
export const delNode = (id) => call('/api/zarn/delaria2', { id: Number(id) })
export const connectNode = (id) => call('/api/zarn/connectaria2', { id: text(id) })
