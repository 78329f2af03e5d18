import { call } from './http'

// The album routes. Phones put items in; the browser lists, groups and trashes them. Items are
// named by their "file_id" text, groups by their numeric id.

// `type` is "image", "video", "trash" (trashed items of every kind) or "" (every live item). The
// server filters by `deviceid` alone when both it and `groupid` are given.
export const getAlbumList = ({ type = '', deviceid = '', groupid = 0, page = 1, limit = 100 } = {}) =>
  call('/api/album/getlist', { type, deviceid, groupid: Number(groupid) || 0, page, limit })

export const trashItems = (fileids) => call('/api/album/delete', { fileids })
export const restoreItems = (fileids) => call('/api/album/restore', { fileids })
// Only trashed items are deleted; live ones named here are left alone.
export const deleteForever = (fileids) => call('/api/album/truedelete', { fileids })
export const emptyTrash = () => call('/api/album/cleartrash')

export const getAlbumDevices = () => call('/api/album/getdevicelist')
export const getAlbumGroups = () => call('/api/album/getgrouplist')
// A group without an id is new; `sort` is a weight, higher first.
export const saveAlbumGroup = ({ id = 0, title, sort = 0 }) =>
  call('/api/album/savegroup', { id: Number(id) || 0, title, sort: Number(sort) || 0 })
export const deleteAlbumGroup = (id) => call('/api/album/delgroup', { id: Number(id) })
export const addToGroup = (groupid, fileids) => call('/api/album/addtogroup', { groupid: Number(groupid), fileids })
export const removeFromGroup = (groupid, fileids) => call('/api/album/removefromgroup', { groupid: Number(groupid), fileids })

// Picture addresses, reached with the sign-in cookie (never a token in the address: it would end
// up in histories and Referer headers). "mid" is the larger rendition, or the original when the
// item has none.
const id = (item) => encodeURIComponent(item.file_id)
export const thumbUrl = (item) => `/d/albumthumb/${id(item)}`
export const midUrl = (item) => `/d/albumthumb/${id(item)}?type=mid`
export const originalUrl = (item) => `/d/albumview/${id(item)}`
