// Entry module: its evaluation starts the application.
import { createApp } from 'vue'
import './styles/tokens.css'
import './styles/base.css'
import './styles/kid.css'
import './styles/player.css'
import './styles/tv.css'
import App from './App.vue'
import { installPolyfills } from './polyfills.js'
import { createAppRouter } from './router.js'
import { loadSoundSetting, warmAudio } from './audio/sfx.js'
import { installTapFeedback } from './audio/tapFeedback.js'
import { installRemoteNavigation } from './platform/remoteNavigation.js'
import { afterPaintWhenIdle } from './platform/idle.js'

// 1. Engine gaps.
installPolyfills()
// 2. Hash router with the route table and the login guard.
const router = createAppRouter()
// 3. The button-sound switch.
loadSoundSetting()
// 4. Document-wide tap feedback.
installTapFeedback()
// 5. Remote-control navigation, which also runs the television detection.
installRemoteNavigation(router)
// 6. The app frame; installing the router starts the first navigation. The
//    frame is mounted once that navigation has settled: the router listens for
//    address changes only from then on, so a change made while the first page
//    still loads (the pairing answer, the page module) would otherwise be lost.
const app = createApp(App).use(router)
router.isReady().then(
  () => app.mount('#app'),
  (err) => {
    console.error('[router] the first navigation failed:', err)
    app.mount('#app')
  },
)
// 7. Once the first page is up: the button sounds' output, so that the first
//    tap does not wait for the audio engine (and the first page not for it).
router.isReady().then(() => afterPaintWhenIdle(warmAudio), () => {})
