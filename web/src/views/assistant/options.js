// The model options of an assistant, an agent or a model setting, as the server stores them
// (JSON text of the same keys). A text that does not parse reads as all zero.
export const OPTION_KEYS = ['temperature', 'top_p', 'frequency_penalty', 'presence_penalty', 'max_tokens', 'historylen', 'enable_top_p', 'enable_temperature']

export function blankOptions() {
  return { temperature: 0, top_p: 0, frequency_penalty: 0, presence_penalty: 0, max_tokens: 0, historylen: 0, enable_top_p: false, enable_temperature: false }
}

export function readOptions(value) {
  let o = value
  if (typeof value === 'string') {
    try {
      o = JSON.parse(value || '{}')
    } catch (e) {
      o = {}
    }
  }
  const out = blankOptions()
  if (!o || typeof o !== 'object') return out
  for (const k of OPTION_KEYS) {
    if (k.startsWith('enable_')) out[k] = o[k] === true
    else if (typeof o[k] === 'number' && Number.isFinite(o[k])) out[k] = k === 'max_tokens' || k === 'historylen' ? Math.trunc(o[k]) : o[k]
  }
  return out
}
