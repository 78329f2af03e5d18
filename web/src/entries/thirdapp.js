import { createApp } from 'vue'
import { Button, Result } from 'ant-design-vue'
import ThirdApp from '@/views/thirdapp/ThirdApp.vue'
import '@/styles/thirdapp.css'

createApp(ThirdApp).use(Button).use(Result).mount('#app')
