import { message } from 'ant-design-vue'

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text)
    message.success('已复制')
  } catch (e) {
    message.error('复制失败，请手动复制')
  }
}
