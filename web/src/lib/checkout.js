// What the browser does with the reply of a payment start (checkout, paying again, a paid share):
// a page payment address or an epay "url" is opened in this tab, a QR image is shown for polling,
// an epay "xcx" (a mini-program scheme) cannot be paid in a browser. Anything without status 1 is
// a failure with the server's message.
export function paymentStep(reply) {
  if (!reply || reply.status !== 1) return { kind: 'error', msg: (reply && reply.msg) || '发起支付失败' }
  const data = typeof reply.data === 'string' ? reply.data : ''
  if (reply.type === 'xcx') return { kind: 'error', msg: '该支付方式需要在手机小程序中完成，请选择其他支付方式' }
  if (reply.type === 'url' || (!reply.sn && /^https?:\/\//i.test(data))) {
    if (!/^https?:\/\//i.test(data)) return { kind: 'error', msg: '支付地址错误' }
    return { kind: 'redirect', url: data }
  }
  if (reply.sn && data.startsWith('data:image/')) return { kind: 'qr', image: data, sn: reply.sn }
  return { kind: 'error', msg: '支付接口返回了无法识别的数据' }
}

// Offer descriptions arrive with "<br/>" for their line breaks; they are shown as text lines.
export function textLines(content) {
  return String(content || '').split(/<br\s*\/?>|\n/i)
}

export const money = (v) => (Number(v) || 0).toFixed(2)
