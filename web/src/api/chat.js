import { call, post, getToken, ApiError, replyMessage } from '@/api/http'
import { sendXhr } from '@/api/files'

// One-to-one conversations, their history and read marks. Every route answers
// "没有开启即时通讯" while chat is switched off.
export const getMsgList = () => call('/api/chat/getmsglist')
export const getMessageList = (friendid, page, limit) => call('/api/chat/getmessagelist', { friendid, page, limit })
export const setMessageRead = (friendid) => call('/api/chat/setmessageread', { friendid })
export const hideConversation = (touid) => call('/api/chat/deletemsginfo', { touid })
export const clearConversation = (touid) => call('/api/chat/clearmsginfo', { touid })
export const searchAll = (keywords) => call('/api/chat/topsearchall', { keywords })
// Deletes the caller's copy; the caller's own sent upload is recalled from the partner too.
export const deleteMessage = (msgid) => call('/api/chat/deletechatmessage', { msgid })

// Group conversations use the group's own routes with the group id.
export const getGroupMessageList = (groupid, page, limit) => call('/api/chat/getgroupmessagelist', { groupid, page, limit })
export const hideGroupConversation = (groupid) => call('/api/chat/deletegroupmsginfo', { groupid })
export const clearGroupConversation = (groupid) => call('/api/chat/cleargroupmsginfo', { groupid })
// A group message is stored once: deleting it takes it from every member.
export const deleteGroupMessage = (msgid) => call('/api/chat/deletegroupchatmessage', { msgid })

// Contacts. Friends mode answers the friends with the requests ("addlist"),
// organisation mode the department tree with every active user ("friendlist").
export const getFriends = () => call('/api/chat/getfriends')
export const getDepartmentUsers = (groupid) => call('/api/chat/getbumenusers', { groupid })
export const searchNewFriend = (keywords) => call('/api/chat/searchaddfriend', { keywords })
export const requestFriend = (friendid) => call('/api/chat/addfriend', { friendid })
export const answerRequest = (id, agree) => call('/api/chat/changeaddfriend', { id, agree })
export const deleteFriend = (friendid) => call('/api/chat/deletefriend', { friendid })

// Groups.
export const getGroupList = () => call('/api/chat/getgrouplist')
export const createGroup = (uids) => call('/api/chat/addgroupchat', { uids })
export const addGroupUsers = (groupid, uids) => call('/api/chat/groupchatadduser', { groupid, uids })
export const getGroupUsers = (groupid) => call('/api/chat/getgroupusers', { groupid })
export const renameGroup = (groupid, title) => call('/api/chat/changegrouptitle', { groupid, title })
export const removeGroupUser = (groupid, uid) => call('/api/chat/deletegroupuser', { groupid, uid })
// A member leaves ("tuichu"); the owner dissolves the group ("clear").
export const leaveGroup = (groupid) => call('/api/chat/tuichugroup', { groupid })

// Sends a file from the computer with progress; answers {messageid, msgtype}.
export async function uploadChatFile(group, touid, file, recenttime, onProgress, signal) {
  const form = new FormData()
  form.append('touid', String(touid))
  form.append('recenttime', String(recenttime))
  form.append('file', file, file.name)
  const route = group ? '/api/chat/uploadgroupchatfile' : '/api/chat/uploadchatfile'
  const x = await sendXhr('POST', route, form, { auth: true, onProgress, signal })
  let reply = null
  try {
    reply = JSON.parse(x.responseText)
  } catch (e) {
    reply = null
  }
  if (x.status !== 200 || !reply || reply.status !== 1) throw new ApiError(replyMessage(reply, `发送失败 (HTTP ${x.status})`), reply, x.status)
  return reply
}

// Sends a reference to one of the caller's drive files.
export async function sendDriveFile(group, fields) {
  const reply = await post(group ? '/api/chat/sendgroupwangpanfile' : '/api/chat/sendwangpanfile', fields)
  if (reply.status !== 1) throw new ApiError(replyMessage(reply, '发送失败'), reply)
  return reply
}

// Links to a chat file: "view" shows a picture inline, "office" hands a document
// to the office preview, no type downloads. Pictures and downloads are reached
// with the session cookie, so no token lands in addresses, histories or logs;
// only the office hand-over carries it, because the server builds from it the
// link through which the outside viewer fetches the document.
export function chatFileLink(msg, group, type = '') {
  const base = group ? '/api/chat/groupfile/' : '/api/chat/file/'
  const q = new URLSearchParams()
  if (type) q.set('type', type)
  if (type === 'office') q.set('token', getToken())
  const qs = q.toString()
  return `${base}${msg.id}${qs ? '?' + qs : ''}`
}
