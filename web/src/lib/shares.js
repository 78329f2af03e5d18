// The kind of a share as the share lists show it: its kind of link (a share with no link is
// internal), and whether it is addressed to users or to groups of this server.
export const LINK_KINDS = { 0: '内部分享', 1: '提取码', 2: '公开链接', 3: '直链' }

export function shareKinds(row) {
  const kinds = [LINK_KINDS[Number(row.linkshare)] || LINK_KINDS[0]]
  if (Number(row.useuser) === 1) kinds.push('指定用户')
  if (Number(row.usegroup) === 1) kinds.push('指定用户组')
  return kinds
}
