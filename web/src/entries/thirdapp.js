import { createApp } from 'vue'
import { createRouter, createMemoryHistory } from 'vue-router'
import antd from '@/lib/antd'
import frameComponents from '@/lib/antd-frame'
import { keepTokenInTab } from '@/api/http'
import ThirdApp from '@/views/thirdapp/ThirdApp.vue'
import '@/styles/thirdapp.css'

// The partner's embedded page. Its token stays in this tab (session storage), and the
// file screens move between folders inside the page: the address keeps what the partner
// gave it, less the token.
keepTokenInTab()
const router = createRouter({
  history: createMemoryHistory(),
  routes: [{ path: '/', name: 'files', component: () => import('@/views/files/FilesView.vue') }],
})

createApp(ThirdApp).use(antd).use(frameComponents).use(router).mount('#app')
