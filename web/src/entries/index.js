import { createApp } from 'vue'
import App from '@/App.vue'
import antd from '@/lib/antd'
import { router } from '@/router'
import '@/styles/index.css'

createApp(App).use(antd).use(router).mount('#app')
