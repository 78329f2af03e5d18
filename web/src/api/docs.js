import { call, post } from './http'

// Document sites: their administration (signed in) and the public site's own routes.
const text = (v) => (v === undefined || v === null ? '' : String(v))

export const listDocsets = ({ page = 1, limit = 100, keywords = '' } = {}) =>
  call('/api/set/docs', { page, limit, keywords, order_by: 'id', order_direction: 'desc' })
// The save takes every value as text.
export function saveDocset(d) {
  const body = {}
  for (const k of ['id', 'title', 'alias', 'fileid', 'driveid', 'keywords', 'description', 'status', 'leixing', 'passcode']) body[k] = text(d[k])
  return call('/api/set/savedocs', body)
}
export const deleteDocset = (id) => call('/api/set/deldocs', { id: Number(id) })

// The public site: these answer the envelope whatever the outcome, the caller reads "status".
const site = (alias, route, body) => post(`/wiki/${encodeURIComponent(alias)}/${route}`, body)
export const wikiLogin = (alias, passcode) => site(alias, 'checklogin', { passcode })
export const wikiInfo = (alias, fileid, docstoken = '') => site(alias, 'getinfo', { fileid, docstoken })
