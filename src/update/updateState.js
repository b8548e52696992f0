// The update flow: whether an update is on offer (from the family service's
// versions endpoint), the dialog and toast state shared with the home page's
// settings menu, and the hand-over to the shell's update service.
import { computed, ref } from 'vue'
import { BridgeChannel, shellBridge } from '../api/bridge.js'
import { shellFetch } from '../api/shellFetch.js'
import { serviceUrl } from '../api/transport.js'
import { mobileTarget, pickUpdate, platformTarget as platformTargetOf, progressEvent } from './updateRules.js'

export { compareVersions } from './updateRules.js'

export const UP_TO_DATE = '已是最新版本 ✅'
export const UPDATE_WITHDRAWN = '更新已下线，请稍后重试'
export const TOAST_MS = 2200

/**
 * One update flow over its host: `bridge` (the shell's bridge object, or null
 * in a plain browser), `fetch` (the shell's fetch adapter), `userAgent`.
 */
export function createUpdateFlow({
  bridge = shellBridge(),
  fetch = shellFetch,
  userAgent = () => (typeof navigator !== 'undefined' ? navigator.userAgent : ''),
} = {}) {
  const inShell = !!bridge
  const invoke = (command, args = {}) => bridge.invoke(command, args)

  const offeredUpdate = ref(null)
  const dialogShown = ref(false)
  const updateChecking = ref(false)
  const toastText = ref('')
  const updateDismissed = computed(() => offeredUpdate.value !== null && !dialogShown.value)
  let toastTimer = null

  function platformTarget() {
    return platformTargetOf(userAgent())
  }

  function isMobileHost() {
    return inShell && mobileTarget(userAgent()) !== null
  }

  /** The newest update on offer for this machine, or null. Never rejects. */
  async function findUpdate() {
    if (!inShell) return null
    try {
      const current = await invoke('app.version')
      const mobile = mobileTarget(userAgent())
      const prefix = platformTarget()
      const path = mobile ? `/api/versions?target=${mobile}` : '/api/versions'
      const res = await fetch(serviceUrl(path), { method: 'GET' })
      if (!res.ok) return null
      const body = await res.json()
      const latest = mobile ? (body?.release ? { [mobile]: body.release } : {}) : body?.latest
      return pickUpdate(latest, prefix, String(current))
    } catch {
      return null
    }
  }

  function offer(update) {
    offeredUpdate.value = update
    dialogShown.value = true
  }

  /**
   * Downloads and installs the update through the shell and relaunches it.
   * `onProgress` gets {event: "started", total}, {event: "progress", chunk}
   * and {event: "finished"}.
   */
  async function installUpdate(update, onProgress = () => {}) {
    const found = await invoke('updater.check', {})
    if (!found) throw new Error(UPDATE_WITHDRAWN)
    try {
      const channel = new BridgeChannel((message) => {
        const ev = progressEvent(message)
        if (ev) onProgress(ev)
      }, bridge)
      await invoke('updater.downloadAndInstall', { onEvent: channel, rid: found.rid })
    } finally {
      invoke('resources.close', { rid: found.rid }).catch(() => {})
    }
    await invoke('process.restart')
  }

  /** On a phone or tablet host: opens the release's download address in the browser. */
  async function openDownload(update) {
    if (update?.downloadUrl) await invoke('opener.openUrl', { url: update.downloadUrl })
  }

  async function checkUpdateSilently() {
    if (!inShell) return
    const update = await findUpdate()
    if (update) offer(update)
  }

  async function checkUpdateManually() {
    if (!inShell || updateChecking.value || dialogShown.value) return
    updateChecking.value = true
    try {
      const update = await findUpdate()
      if (update) offer(update)
      else showToast(UP_TO_DATE)
    } finally {
      updateChecking.value = false
    }
  }

  function showToast(text, ms = TOAST_MS) {
    toastText.value = text
    clearTimeout(toastTimer)
    toastTimer = setTimeout(() => {
      toastTimer = null
      toastText.value = ''
    }, ms)
  }

  /** Hides the dialog (the offer stays known). */
  function hideDialog() {
    dialogShown.value = false
  }

  return {
    inShell,
    offeredUpdate,
    dialogShown,
    updateChecking,
    toastText,
    updateDismissed,
    platformTarget,
    isMobileHost,
    findUpdate,
    installUpdate,
    openDownload,
    checkUpdateSilently,
    checkUpdateManually,
    showToast,
    hideDialog,
  }
}

/** The page's one update flow. */
export const updateFlow = createUpdateFlow()

export const {
  offeredUpdate,
  dialogShown,
  updateChecking,
  updateDismissed,
  platformTarget,
  findUpdate,
  installUpdate,
  checkUpdateSilently,
  checkUpdateManually,
  showToast,
} = updateFlow
export const updateToast = updateFlow.toastText
