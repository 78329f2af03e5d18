import { createApp } from 'vue'
import { Button, Result } from 'ant-design-vue'
import ShareApp from '@/views/share/ShareApp.vue'
import '@/styles/share.css'

// The share page: the server renders the share id into a hidden element.
const holder = document.getElementById('shareid')
const shareid = holder ? holder.textContent.trim() : ''

// The server's footer line (copyright and ICP number) shows only when the site has one: an empty
// one would be a bare grey pill.
const footer = document.getElementById('footercopyright')
if (footer && !footer.textContent.trim()) footer.style.display = 'none'

createApp(ShareApp, { shareid }).use(Button).use(Result).mount('#app')
