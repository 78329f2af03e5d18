// The kinds of abuse a visitor may report, by the number the report carries.
export const REPORT_KINDS = [
  ['1', '色情低俗'], ['2', '血腥暴力'], ['3', '不当言论'], ['4', '涉嫌违法犯罪'], ['5', '病毒'], ['6', '侵权'],
].map(([value, label]) => ({ value, label }))

export const reportKindName = (n) => (REPORT_KINDS.find((k) => k.value === String(n)) || {}).label || (n ? String(n) : '-')
