import { reactive } from 'vue'

// What the frame's menu shows of chat: whether it is on for this person and
// whether something is unread. The frame fills it from the rights reply; the
// chat screen keeps "hasnew" true while any conversation has an unread mark.
export const chatState = reactive({ enabled: false, hasnew: false })

// The "recenttime" sent with a message, in Unix seconds like the server's own
// times: the conversation's last message's when that is at most 300 seconds
// old (messages sent in one go share it), else the client's clock now.
export function recentTime(last = 0) {
  const now = Math.floor(Date.now() / 1000)
  const prev = Number(last) || 0
  return String(prev > 0 && prev <= now && now - prev <= 300 ? prev : now)
}
