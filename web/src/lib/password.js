import md5 from 'js-md5'

// Passwords travel as the lower-case hex MD5 of what was typed; the server salts and
// hashes that again. Only the directory sign-in needs the typed text itself.
export function passwordForm(text) {
  return md5(text)
}
