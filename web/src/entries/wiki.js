import { createApp } from 'vue'
import { Button, Input, Result, Empty } from 'ant-design-vue'
import WikiApp from '@/views/wiki/WikiApp.vue'
import '@/styles/wiki.css'

// A document site's page: the server renders the site object into the script element
// "mainjson", and the address names the site and the page (/wiki/<alias>/<fileid>).
function siteObject() {
  const el = document.getElementById('mainjson')
  try {
    const v = el ? JSON.parse(el.textContent || 'null') : null
    return v && typeof v === 'object' ? v : { haserror: true }
  } catch (e) {
    return { haserror: true }
  }
}
const [, , alias = '', fileid = ''] = window.location.pathname.split('/').map((s) => {
  try {
    return decodeURIComponent(s)
  } catch (e) {
    return s
  }
})

createApp(WikiApp, { site: siteObject(), alias, fileid }).use(Button).use(Input).use(Result).use(Empty).mount('#app')
