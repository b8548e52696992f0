// Usage events for the parents' reports. Sent only from inside the shell, in
// the background; a report that cannot be sent is lost.
import { IN_SHELL } from './bridge.js'
import { getFamilyToken } from './session.js'
import { signatureHeaders } from './signing.js'
import { serviceUrl, transportFetch } from './transport.js'

async function send(action, data) {
  const headers = { 'Content-Type': 'application/json' }
  const token = getFamilyToken()
  if (token) headers.Authorization = 'Bearer ' + token
  Object.assign(headers, await signatureHeaders())
  const res = await transportFetch(serviceUrl('/api/kids/activity'), {
    method: 'POST',
    headers,
    body: JSON.stringify({ action, ...data }),
  })
  // The answer is not read; release its body.
  await res.body?.cancel()
}

/** Reports one activity event; returns at once and never fails. */
export function reportActivity(action, data = {}) {
  if (!IN_SHELL) return
  // The next family's first home page is its own opening of the app.
  if (action === 'exit') forgetAppOpen()
  send(action, data).catch(() => {})
}

// Session storage lives as long as the window: a reload of the page (the
// television switch, say) is no new start of the app.
const APP_OPENED_KEY = 'pavoli.appOpened'
let appOpened = false

/** Reports "open_app" once per start of the app (and once more after "exit"). */
export function reportAppOpen() {
  if (!IN_SHELL || appOpened) return
  appOpened = true
  try {
    if (sessionStorage.getItem(APP_OPENED_KEY)) return
    sessionStorage.setItem(APP_OPENED_KEY, '1')
  } catch {
    // without session storage the page's own memory counts
  }
  reportActivity('open_app')
}

function forgetAppOpen() {
  appOpened = false
  try {
    sessionStorage.removeItem(APP_OPENED_KEY)
  } catch {
    // ignored
  }
}
