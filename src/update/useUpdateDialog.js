// The update dialog's behaviour: the silent check a few seconds after mount,
// "update now" with its download progress, "later" and the backdrop. Every
// timer it starts is cleared when its scope goes away.
import { computed, nextTick, onScopeDispose, ref, watch } from 'vue'
import { requestTvStartFocus } from '../pages/tvFocus.js'
import { idleProgress, progressStep } from './updateRules.js'

export const SILENT_CHECK_DELAY_MS = 4000
export const HIDE_AFTER_INSTALL_MS = 3000

/**
 * @param {object} flow  the update flow (updateState.js)
 * @param {object} [options]
 * @param {number} [options.silentCheckDelayMs]
 * @param {(force: boolean) => void} [options.focusTvStart]  moves the television focus into the top layer
 */
export function useUpdateDialog(flow, { silentCheckDelayMs = SILENT_CHECK_DELAY_MS, focusTvStart = requestTvStartFocus } = {}) {
  const progress = ref(idleProgress())
  const timers = new Set()
  let disposed = false

  function later(fn, ms) {
    const id = setTimeout(() => {
      timers.delete(id)
      fn()
    }, ms)
    timers.add(id)
  }

  const update = flow.offeredUpdate
  const mandatory = computed(() => !!update.value?.mandatory)
  const status = computed(() => progress.value.status)

  async function updateNow() {
    if (!update.value || progress.value.status !== 'idle') return
    if (flow.isMobileHost()) {
      try {
        await flow.openDownload(update.value)
      } catch {
        // the link opener failed; the dialog stays
        return
      }
      later(flow.hideDialog, HIDE_AFTER_INSTALL_MS)
      return
    }
    progress.value = { ...idleProgress(), status: 'downloading' }
    try {
      await flow.installUpdate(update.value, (ev) => {
        if (!disposed) progress.value = progressStep(progress.value, ev)
      })
      later(flow.hideDialog, HIDE_AFTER_INSTALL_MS)
    } catch {
      progress.value = idleProgress()
    }
  }

  function dismiss() {
    if (mandatory.value || progress.value.status !== 'idle') return
    flow.hideDialog()
  }

  later(() => flow.checkUpdateSilently(), silentCheckDelayMs)

  // The dialog is a focus layer: when its buttons appear (it opens, or a
  // failed update brings them back) the remote's focus moves onto the first,
  // so OK never acts on the page behind it. Outside television mode
  // focusTvStart does nothing.
  watch(
    () => !!(flow.dialogShown.value && update.value) && progress.value.status === 'idle',
    (buttonsShown) => {
      if (buttonsShown) nextTick(() => !disposed && focusTvStart(true))
    },
  )

  onScopeDispose(() => {
    disposed = true
    for (const id of timers) clearTimeout(id)
    timers.clear()
  })

  return { update, mandatory, status, progress, updateNow, dismiss }
}
