import { post, call, putBlob, ApiError, replyMessage } from './http'

// Installation and the session.
export const checkToken = () => post('/api/checktoken')
export const confirmInstall = (fields) => call('/api/confirminstall', fields)
export const getBackground = () => post('/api/getbackground')

// Sign-in roads. The login answers status 2 when the two-step code is missing, so
// the caller reads the reply itself.
export const checkLogin = (fields) => post('/api/checklogin', fields)
export const sendEmailCode = (email, leixing) => call('/api/sendemailyanzhengma', { email, leixing })
export const register = (fields) => call('/api/register', fields)
export const resetPassword = (fields) => call('/api/resetpassword', fields)
// QR sign-in: the browser registers its code, then polls; the replies carry their own status.
export const getLoginQrcode = (fields) => post('/api/getloginqrcode', fields)
export const checkLoginQrcode = (fields) => post('/api/checkloginqrcode', fields)
// Binding a waiting WeChat identity to an account (status 2 asks for the two-step code).
export const confirmBindUser = (fields) => post('/api/confirmbinduser', fields)
export const workWxJump = (fields) => call('/api/wxworkjump', fields)

// The signed-in frame.
export const getSideList = () => post('/api/file/getsidelist')
export const getDashboard = (driveid) => call('/api/file/getdashboard', { driveid: String(driveid) })
export const getFrontAuth = () => call('/api/file/getauth')

// Profile.
export const sendAuthMailCode = (leixing) => call('/api/custom/sendmailcode', { leixing })
export const changePasswordByCode = (fields) => call('/api/custom/changepassword', fields)
export const changePasswordByOld = (fields) => call('/api/custom/changepass', fields)
export async function uploadAvatar(pngBlob) {
  const reply = await putBlob('/api/custom/uploadavatar?filename=avatar.png', pngBlob)
  if (reply.status !== 1) throw new ApiError(replyMessage(reply, '上传失败'), reply)
  return reply
}

// Devices.
export const getDeviceList = () => call('/api/device/getdevicelist')
export const deleteDevice = (id) => call('/api/device/deletedevice', { id: Number(id) })

// Two-step codes.
export const get2faQrcode = () => call('/api/custom/get2faqrcode')
export const confirm2faCode = (code) => call('/api/custom/confirm2facode', { code })
export const close2faCode = (code) => call('/api/custom/close2facode', { code })
