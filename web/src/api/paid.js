import { post, call } from './http'

// Paid services: the catalogue, checkout and orders, redeem codes, paid shares and the seller's
// income, and their administration. Checkout and paying again answer shapes that depend on the
// payment method, so the caller reads those replies itself (see lib/checkout.js).

// Buyers.
export const getStorageList = () => call('/api/file/getstoragelist')
export const getVipList = () => call('/api/file/getviplist')
export const getPayList = () => call('/api/file/getpaylist')
export const prepay = (action, id, paytype, price) => post('/api/file/prepay', { action, id: Number(id), paytype, price: Number(price) || 0 })
export const repayOrder = (sn, paytype = '') => post('/api/file/repayorder', { sn, paytype })
export const cancelOrder = (sn) => call('/api/file/cancelpayorder', { sn })
export const checkPayStatus = (sn) => post('/api/file/checkpaystatus', { sn })
export const getPayOrders = (req) => call('/api/file/getpayorder', req)
export const getCaptcha = () => call('/api/getcaptcha')
export const checkCdkey = (fields) => call('/api/file/checkcdkey', fields)

// The share page (no sign-in needed).
export const getPublicPayList = () => call('/api/getpaylist')
export const getPayShareInstruction = () => post('/api/custom/getpayshareinstruction')
export const sharePrepay = (fields) => post('/api/shareprepay', fields)
export const checkSharePayStatus = (sn, browsertoken) => post('/api/checksharepaystatus', { sn, browsertoken })

// Sellers. The withdrawal answers -2 when the payout account is missing.
export const getSharePayList = (page, limit) => call('/api/custom/getsharepaylist', { page, limit })
export const getJiesuanList = (page, limit) => call('/api/custom/getjiesuanlist', { page, limit })
export const applyWithdrawal = () => post('/api/custom/shenqingtixian')
export const sendBankMailCode = () => call('/api/custom/sendmailcode', { leixing: 'setbank' })
export const setBankFields = (bankname, account, code) => call('/api/custom/setbankfields', { bankname, account, code })

// Administration. The saves of the catalogue and codes take texts.
const texts = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, v === undefined || v === null ? '' : String(v)]))
export const getPackList = (req) => call('/api/zarn/getronglianglist', req)
export const savePack = (p) => call('/api/zarn/saverongliang', texts(p))
export const delPack = (id) => call('/api/zarn/delrongliang', { id: Number(id) })
export const getOfferList = (req) => call('/api/zarn/getviplist', req)
export const saveOffer = (o) => call('/api/zarn/savevip', texts(o))
export const delOffer = (id) => call('/api/zarn/delvip', { id: Number(id) })
export const packPicker = () => call('/api/zarn/getpublicrongliang')
export const offerPicker = () => call('/api/zarn/getpublicvipgroup')
export const getCdkeyList = (req) => call('/api/zarn/getcdkeylist', req)
export const makeCdkeys = (leixing, id, num) => call('/api/zarn/savecdkey', texts({ leixing, id, num }))
export const delCdkey = (id) => call('/api/zarn/delcdkey', { id: Number(id) })
export const getOrderList = (req) => call('/api/zarn/getorderlist', req)
export const getPaySettings = () => call('/api/zarn/getpay')
export const changePayStatus = (leixing, checked) => call('/api/zarn/changepaystatus', { leixing, checked: !!checked })
export const savePaySettings = (leixing, sections) => call('/api/zarn/savepay', { leixing, ...sections })
export const setPayShareInstruction = (text) => call('/api/zarn/setpayshareinstruction', { payshareinstruction: text })
export const getAllSales = (req) => call('/api/zarn/getsharepay', req)
export const getWithdrawals = (req) => call('/api/zarn/getsharepayjiesuan', req)
export const settleWithdrawal = (id, remark) => call('/api/zarn/setjiesuan', { id: Number(id), remark })
