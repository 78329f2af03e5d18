// Screens that list what the user owns follow changes made elsewhere by the same user. A
// change made in one tab is told at once to the other tabs of this browser; a tab that comes
// back to the front reads its list again, as anything may have changed meanwhile (another
// device, another browser). `place` names what changed (a file scope's key); a listener given
// no place hears of every change.
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('dravo-changes') : null

export function announceChange(place = '') {
  if (channel) channel.postMessage({ place })
}

// `fn(place)` runs for a change told by another tab (with its place) and when this tab is
// shown again (with no place). Returns the function that stops listening.
export function onChangesElsewhere(fn) {
  const told = (ev) => fn(ev.data && ev.data.place ? String(ev.data.place) : '')
  const shown = () => {
    if (document.visibilityState === 'visible') fn('')
  }
  if (channel) channel.addEventListener('message', told)
  document.addEventListener('visibilitychange', shown)
  return () => {
    if (channel) channel.removeEventListener('message', told)
    document.removeEventListener('visibilitychange', shown)
  }
}
