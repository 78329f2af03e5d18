import { createApp } from 'vue'
import App from '@/App.vue'
import antd from '@/lib/antd'
import { router } from '@/router'
import { linkLabels } from '@/lib/a11y'
import '@/styles/index.css'

createApp(App).use(antd).use(router).mount('#app')
linkLabels()
