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
  send(action, data).catch(() => {})
}
