import { call, post, getToken, ApiError, replyMessage } from './http'

// The assistant: assistants, topics, messages, agents, and the answers and titles the server
// streams as server-sent events. The models' settings of the administrators are at the end.

// Status 2 means that no default model is usable; callers show it as such rather than as a failure.
export async function getAssistants(page = 1, limit = 50) {
  const reply = await post('/api/llm/getassistantlist', { page, limit })
  if (reply.status !== 1 && reply.status !== 2) throw new ApiError(replyMessage(reply), reply)
  return reply
}
export const getModels = () => post('/api/llm/getmodelslist')
// Status 1 with the default model, else no model is usable.
export const getDefaultModel = () => post('/api/llm/getdefaultmodel')
export const getTopics = (assistantid) => call('/api/llm/getassistanttopics', { assistantid: Number(assistantid) })
export const getTopic = (topicid) => call('/api/llm/gettopic', { topicid: Number(topicid) })
export const newTopic = (assistantid) => call('/api/llm/newtopic', { assistantid: Number(assistantid) })
export const renameTopic = (id, title) => call('/api/llm/savetopictitle', { id: Number(id), title })
export const changeTopicModel = (topicid, modelid) => call('/api/llm/changemsgmodel', { topicid: Number(topicid), modelid: Number(modelid) })
export const deleteTopic = (id) => call('/api/llm/deletetopic', { id: Number(id) })
export const clearTopic = (id) => call('/api/llm/cleartopicmessage', { id: Number(id) })
// Newest first, `limit` to a page.
export const getMessages = (topicid, page = 1, limit = 20) => call('/api/llm/getmessagelist', { topicid: Number(topicid), page, limit })
export const deleteMessage = (id) => call('/api/llm/deletemessage', { id: Number(id) })

export async function newAssistant(agentid = 0) {
  const reply = await post('/api/llm/newassistant', { agentid: Number(agentid) })
  if (reply.status !== 1) throw new ApiError(replyMessage(reply), reply)
  return reply
}
// `modeloptions` travels as JSON text.
export const saveAssistant = (a) =>
  call('/api/llm/saveassistant', {
    id: Number(a.id),
    title: a.title,
    description: a.description || '',
    prompt: a.prompt,
    emoji: a.emoji || '',
    modelid: Number(a.modelid) || 0,
    modeloptions: typeof a.modeloptions === 'string' ? a.modeloptions : JSON.stringify(a.modeloptions || {}),
  })
export const deleteAssistant = (id) => call('/api/llm/deleteassistant', { id: Number(id) })

export const getAgentGroups = () => call('/api/llm/getagentgrouplist')
// groupid > 0: a group; 0: the person's own agents; < 0: the catalogue searched by `keywords`.
export const getAgents = (groupid, keywords = '') => call('/api/llm/getagentlist', { groupid: Number(groupid), keywords })
export const addAgent = (a) => call('/api/llm/addagent', { title: a.title, description: a.description || '', prompt: a.prompt, emoji: a.emoji || '' })
export const saveAgent = (a) =>
  call('/api/llm/saveagent', {
    id: Number(a.id), title: a.title, description: a.description || '', prompt: a.prompt, emoji: a.emoji || '',
    modelid: Number(a.modelid) || 0, modeloptions: typeof a.modeloptions === 'string' ? a.modeloptions : JSON.stringify(a.modeloptions || {}),
  })
export const agentFromAssistant = (assistantid) => call('/api/llm/addagentbyassistant', { assistantid: Number(assistantid) })
export const deleteAgent = (agentid) => call('/api/llm/deleteagent', { agentid: Number(agentid) })

// Reads an event stream of the server and hands every frame's data, parsed, to `onFrame`
// ({event, data}). A refusal before the stream opens is a JSON envelope and throws; so does the
// envelope the server writes unframed into an open stream when the model fails. Aborting
// `signal` ends the read quietly (resolves with {aborted: true}).
async function streamFrames(path, body, onFrame, signal) {
  const headers = { 'Content-Type': 'application/json', Accept: 'text/event-stream' }
  const token = getToken()
  if (token) headers.Authorization = 'Bearer ' + token
  let res
  try {
    res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body), credentials: 'same-origin', signal })
  } catch (e) {
    if (signal && signal.aborted) return { aborted: true }
    throw new ApiError('无法连接服务器，请检查网络')
  }
  const type = res.headers.get('Content-Type') || ''
  if (!type.includes('text/event-stream')) {
    let reply = null
    try {
      reply = JSON.parse(await res.text())
    } catch (e) {
      reply = null
    }
    throw new ApiError(replyMessage(reply, `服务器返回了无法识别的数据 (HTTP ${res.status})`), reply, res.status)
  }
  const reader = res.body.getReader()
  const decoder = new TextDecoder()
  let buffer = ''
  const frame = (text) => {
    let event = ''
    const data = []
    for (const line of text.split('\n')) {
      if (line.startsWith('data:')) data.push(line.slice(line.charAt(5) === ' ' ? 6 : 5))
      else if (line.startsWith('event:')) event = line.slice(6).trim()
    }
    if (!data.length) {
      // The unframed failure envelope.
      const t = text.trim()
      if (t.startsWith('{')) {
        let reply = null
        try {
          reply = JSON.parse(t)
        } catch (e) {
          reply = null
        }
        if (reply && reply.status !== undefined) throw new ApiError(replyMessage(reply, '接口错误'), reply)
      }
      return
    }
    let parsed
    try {
      parsed = JSON.parse(data.join('\n'))
    } catch (e) {
      return
    }
    onFrame({ event, data: parsed })
  }
  try {
    for (;;) {
      const { value, done } = await reader.read()
      if (done) break
      buffer += decoder.decode(value, { stream: true })
      let at
      while ((at = buffer.indexOf('\n\n')) >= 0) {
        const text = buffer.slice(0, at)
        buffer = buffer.slice(at + 2)
        frame(text)
      }
    }
    buffer += decoder.decode()
  } catch (e) {
    if (signal && signal.aborted) return { aborted: true }
    if (e instanceof ApiError) throw e
    throw new ApiError('回答中断：' + (e.message || '连接已断开'))
  }
  if (buffer.trim()) frame(buffer)
  return { aborted: false }
}

// Asks a question; `on.opened({usermessageid, assistantmessageid})`, `on.piece(PublicResponse)`
// and `on.error(text)` (the answer could not be stored) are called as frames arrive.
export function ask({ message, topicid, modelid, assistantid, isnewtopic = false, requestid }, on, signal) {
  const body = {
    message,
    requestid: requestid || (crypto.randomUUID ? crypto.randomUUID() : String(Date.now()) + Math.random().toString(16).slice(2)),
    topicid: Number(topicid),
    modelid: Number(modelid),
    assistantid: Number(assistantid),
    isnewtopic,
  }
  return streamFrames('/api/llm/response', body, ({ data }) => {
    if (data.leixing === 'returnback') on.opened && on.opened(data)
    else if (data.leixing === 'response') on.piece && on.piece(data)
    else if (data.leixing === 'error') on.error && on.error(String(data.message || ''))
  }, signal)
}

// Asks the system model for the topic's title; `onPiece(PublicResponse)` per piece.
export function generateTitle(topicid, onPiece, signal) {
  return streamFrames('/api/llm/generatetitle', { topicid: Number(topicid) }, ({ data }) => {
    if (data.leixing === 'response') onPiece(data)
  }, signal)
}

// The administrators' model settings. Provider keys are write-only: the list carries them empty,
// and an edit sends one only when the administrator typed a new key.
export const getProviders = () => call('/api/llmset/getproviderlist')
export const addProvider = (title, type) => call('/api/llmset/saveproviders', { id: 0, title, type })
export function saveProvider(p, newKey = '') {
  const body = { id: Number(p.id), apipath: p.apipath || '', status: p.status ? 1 : 0 }
  if (newKey) body.apikey = newKey
  return call('/api/llmset/saveproviders', body)
}
export const deleteProvider = (providerid) => call('/api/llmset/delprovider', { providerid: Number(providerid) })
export const getProviderModels = (provider, keywords = '') => call('/api/llmset/getmodellist', { provider, keywords })
// The provider's own catalogue, read by the server with the stored key.
export const getCatalogue = (providerid) => call('/api/llmset/getllmmodels', { providerid: Number(providerid) })
export const addModel = (providerid, m) =>
  call('/api/llmset/addmodel', { providerid: Number(providerid), models: { name: m.name, title: m.title || '', group: m.group || '' } })
export const updateModel = (providerid, m) =>
  call('/api/llmset/updatemodel', { providerid: Number(providerid), models: { id: Number(m.id), name: m.name, title: m.title || '', group: m.group || '' } })
export const deleteModel = (modelid) => call('/api/llmset/delmodel', { modelid: Number(modelid) })
export const getModelSettings = () => call('/api/llmset/getllmset')
export const changeModelSetting = (label, value, optionsfmt) => call('/api/llmset/changellmset', { label, value: String(value), optionsfmt })

// The full address the server will call for a provider, by the server's own rule for the base
// address: a final "#" keeps the address as written (less the "#"), a final "/" is dropped, and
// otherwise OpenAI-style addresses get "/v1".
export function baseUrl(type, apipath) {
  const chars = Array.from(String(apipath || ''))
  let final = false
  if (chars.length && chars[chars.length - 1] === '#') {
    chars.pop()
    final = true
  }
  if (type === 'openai' || type === 'openai-response') {
    if (final || (chars.length && chars[chars.length - 1] === '/')) {
      chars.pop()
      return chars.join('')
    }
    return chars.join('') + '/v1'
  }
  if (type === 'ollama') {
    if (chars.length && chars[chars.length - 1] === '/') chars.pop()
    return chars.join('')
  }
  return chars.join('')
}
const ENDPOINT = { openai: 'chat/completions', 'openai-response': 'responses', ollama: 'api/chat' }
export function fullAddress(type, apipath) {
  const base = baseUrl(type, apipath)
  return ENDPOINT[type] ? `${base}/${ENDPOINT[type]}` : base
}
