import { createApp, h } from 'vue'

createApp({ render: () => h('div', { id: 'login-place' }, 'login') }).mount('#app')
