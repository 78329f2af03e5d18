import { post, call, ApiError, replyMessage } from './http'
import { getDriveList } from './files'

// Image hosting: configurations (a title bound to a folder of a drive), the hosted pictures,
// their groups and the upload place that the upload list sends pictures through.

export { getDriveList }

export const getConfigs = () => call('/api/tuchuang/gettuchuanglist', {})
// A new configuration; `def` 1 makes it the default.
export const saveConfig = ({ title, driveid, folderid, def }) =>
  call('/api/tuchuang/savetuchuang', { id: 0, title, driveid: Number(driveid), folderid, def: def ? 1 : 0 })
export const setDefault = (id) => call('/api/tuchuang/settuchuangdef', { id: Number(id) })
export const deleteConfig = (id) => call('/api/tuchuang/deltuchuang', { id: Number(id) })
export const setOutput = (outputfmt) => call('/api/tuchuang/settuchuangoutput', { outputfmt })

// One page of hosted pictures. `order_by` is "addtime" or "hasview"; `groupid` 0 for every group.
export const getHosted = ({ keywords = '', order_by = 'addtime', order_direction = 'descend', page = 1, limit = 24, groupid = 0 } = {}) =>
  call('/api/tuchuang/gettuchuangfile', { keywords, order_by, order_direction, page, limit, groupid: Number(groupid) || 0, tcid: 0 })
// `fileids` are the drive entries' ids; with `del` the entries go to the drive's trash too.
export const deleteHosted = (fileids, del) => call('/api/tuchuang/deletefiles', { fileids, del: !!del })

export const getGroups = () => call('/api/tuchuang/getgrouplist', {})
export const saveGroup = ({ id = 0, title, sort = 0 }) => call('/api/tuchuang/savegroup', { id: Number(id), title, sort: Number(sort) || 0 })
export const deleteGroup = (id) => call('/api/tuchuang/delgroup', { id: Number(id) })
export const addToGroup = (groupid, fileids) => call('/api/tuchuang/addtogroup', { groupid: Number(groupid), fileids })
export const removeFromGroup = (groupid, fileids) => call('/api/tuchuang/removefromgroup', { groupid: Number(groupid), fileids })

// The upload place of a configuration, for the upload list (components/files/uploader.js). The
// server names the stored file and its month folder in the start's reply; the chunks and the
// completion carry those back.
export function hostingScope(config) {
  const tcid = Number(config.id)
  const driveid = String(config.driveid)
  const extra = { tcid: String(tcid), driveid, uploadtype: 'tuchuang' }
  return {
    kind: 'hosting',
    id: String(tcid),
    key: 'hosting:' + tcid,
    // A stored name is drawn at every start, so an upload cannot resume after a reload.
    resumable: false,
    placedByServer: true,
    async startUpload({ name, filehash, filesize }) {
      const reply = await post('/api/tuchuang/createfile', {
        tcid, truepath: name, folderid: config.folderid || 'root', filehash, filesize: Number(filesize),
      })
      if (reply.status !== 1 && reply.status !== 2) throw new ApiError(replyMessage(reply, '上传失败'), reply)
      return reply
    },
    chunkUrl: '/api/tuchuang/putfilechunk',
    chunkQuery: () => extra,
    completeUpload: ({ hash, filename, filesize, p_file_id, fileid = '', uploadid = '', partlist }) =>
      call('/api/tuchuang/complatefileupload', {
        tcid, filehash: hash, filename, filesize: Number(filesize), pfileid: p_file_id, fileid, uploadid,
        ...(partlist ? { partlist } : {}),
      }),
    oneDriveUrl: '/api/file/uploadonedrive',
    oneDriveFields: () => extra,
  }
}
