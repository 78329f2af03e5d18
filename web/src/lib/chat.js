import { reactive } from 'vue'

// What the frame's menu shows of chat: whether it is on for this person and
// whether something is unread. The frame fills it from the rights reply; the
// chat screen keeps "hasnew" true while any conversation has an unread mark.
export const chatState = reactive({ enabled: false, hasnew: false })

// The "recenttime" sent with a message: the sending client's clock in Unix
// seconds, the unit the server uses for its own times.
export const recentTime = () => String(Math.floor(Date.now() / 1000))
