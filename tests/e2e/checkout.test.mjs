// The browser's side of a payment start and of the payment poll, in plain node: which reply
// leads where, and every way the poll ends.
import { it } from 'node:test'
import assert from 'node:assert/strict'
import { paymentStep, textLines } from '../../web/src/lib/checkout.js'
import { startPoll } from '../../web/src/lib/paypoll.js'

const QR = 'data:image/png;base64,iVBORw0KGgo='

it('sends the browser only to web addresses, shows QR images and refuses the rest', () => {
  const cases = [
    [{ status: 1, data: 'https://pay.test/gateway.do?a=1' }, { kind: 'redirect', url: 'https://pay.test/gateway.do?a=1' }],
    [{ status: 1, data: 'http://epay.test/submit', type: 'url' }, { kind: 'redirect', url: 'http://epay.test/submit' }],
    [{ status: 1, data: QR, sn: '42' }, { kind: 'qr', image: QR, sn: '42' }],
    [{ status: 1, data: QR, sn: '42', type: 'qrcode' }, { kind: 'qr', image: QR, sn: '42' }],
    [{ status: 1, data: 'javascript:alert(1)', type: 'url' }, { kind: 'error', msg: '支付地址错误' }],
    [{ status: 1, data: 'weixin://dl/business/?t=1', type: 'xcx' }, { kind: 'error', msg: '该支付方式需要在手机小程序中完成，请选择其他支付方式' }],
    [{ status: -1, msg: '您有未支付订单，请确定' }, { kind: 'error', msg: '您有未支付订单，请确定' }],
    [null, { kind: 'error', msg: '发起支付失败' }],
    [{ status: 1, data: 'something else' }, { kind: 'error', msg: '支付接口返回了无法识别的数据' }],
  ]
  for (const [reply, want] of cases) assert.deepEqual(paymentStep(reply), want, JSON.stringify(reply))
})

it('splits offer text at its line breaks and keeps markup as text', () => {
  assert.deepEqual(textLines('a<br/>b<BR>c\nd'), ['a', 'b', 'c', 'd'])
  assert.deepEqual(textLines('<img src=x onerror=alert(1)>'), ['<img src=x onerror=alert(1)>'])
})

// Runs a poll whose check answers `replies` in turn (then "未支付"), and says how it ended.
function run(replies, { limit = 10000, stopAfter = 0 } = {}) {
  return new Promise((resolve) => {
    let asked = 0
    const poll = startPoll({
      every: 5,
      limit,
      check: async () => {
        asked++
        if (stopAfter && asked === stopAfter) {
          setTimeout(() => {
            poll.stop()
            const at = asked
            setTimeout(() => resolve({ end: 'stopped', after: asked - at }), 60)
          }, 0)
        }
        const r = replies[asked - 1]
        if (r instanceof Error) throw r
        return r || { status: -1, msg: '未支付' }
      },
      onPaid: () => resolve({ end: 'paid', asked }),
      onGone: (msg) => resolve({ end: 'gone', msg, asked }),
      onTimeout: () => resolve({ end: 'timeout', asked }),
    })
  })
}

it('ends the poll when paid, when the order stops waiting, at its time limit or when stopped', async () => {
  const waiting = { status: -1, msg: '未支付' }
  assert.deepEqual(await run([waiting, new Error('offline'), { status: 1, msg: '支付成功' }]), { end: 'paid', asked: 3 })
  assert.deepEqual(await run([waiting, { status: -1, msg: '获取数据失败' }]), { end: 'gone', msg: '获取数据失败', asked: 2 })
  assert.equal((await run([], { limit: 60 })).end, 'timeout')
  assert.deepEqual(await run([], { stopAfter: 2 }), { end: 'stopped', after: 0 })
})
