import { createApp } from 'vue'
import { Button, Result } from 'ant-design-vue'
import ShareApp from '@/views/share/ShareApp.vue'
import '@/styles/share.css'

// The share page: the server renders the share id into a hidden element.
const holder = document.getElementById('shareid')
const shareid = holder ? holder.textContent.trim() : ''

createApp(ShareApp, { shareid }).use(Button).use(Result).mount('#app')
