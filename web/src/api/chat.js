import { call, getToken } from '@/api/http'

// One-to-one conversations, their history and read marks. Every route answers
// "没有开启即时通讯" while chat is switched off.
export const getMsgList = () => call('/api/chat/getmsglist')
export const getMessageList = (friendid, page, limit) => call('/api/chat/getmessagelist', { friendid, page, limit })
export const setMessageRead = (friendid) => call('/api/chat/setmessageread', { friendid })
export const hideConversation = (touid) => call('/api/chat/deletemsginfo', { touid })
export const clearConversation = (touid) => call('/api/chat/clearmsginfo', { touid })
export const searchAll = (keywords) => call('/api/chat/topsearchall', { keywords })

// Group conversations use the group's own routes with the group id.
export const getGroupMessageList = (groupid, page, limit) => call('/api/chat/getgroupmessagelist', { groupid, page, limit })
export const hideGroupConversation = (groupid) => call('/api/chat/deletegroupmsginfo', { groupid })
export const clearGroupConversation = (groupid) => call('/api/chat/cleargroupmsginfo', { groupid })

// Links to a chat file: "view" shows a picture inline, no type downloads.
export function chatFileLink(msg, group, type = '') {
  const base = group ? '/api/chat/groupfile/' : '/api/chat/file/'
  const q = new URLSearchParams({ token: getToken() })
  if (type) q.set('type', type)
  return `${base}${msg.id}?${q}`
}
