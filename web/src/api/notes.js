import { call } from './http'

// Personal notes. A note's day travels as "addtimefmt" (YYYY-MM-DD) and comes back
// as "addtime" (00:00 of that day on the server's clock, Unix seconds).
export const listNotes = ({ month = '', keywords = '', page = 1, limit = 100 } = {}) =>
  call('/api/notes/list', { month, keywords, page, limit })
export const saveNote = ({ id = 0, title = '', content = '', feel = 0, addtimefmt }) =>
  call('/api/notes/savenote', { id: Number(id) || 0, title, content, feel: Number(feel) || 0, addtimefmt })
export const deleteNote = (id) => call('/api/notes/deletenote', { id: Number(id) })
