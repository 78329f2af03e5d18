// Colours dark enough for text on white and white on them (a contrast of 4.5:1 at least):
// the links, the primary buttons and the secondary texts. The application and the share page
// draw with them.
export const theme = { token: { colorPrimary: '#0958d9', colorInfo: '#0958d9', colorLink: '#0958d9', colorLinkHover: '#003eb3', colorError: '#cf1322', colorTextDescription: 'rgba(0, 0, 0, 0.6)', colorTextTertiary: 'rgba(0, 0, 0, 0.6)' } }
