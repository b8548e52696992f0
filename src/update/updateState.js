// Update prompt state shared with the home page's settings menu. The real
// check against the family service and the shell's updater comes later.
import { ref } from 'vue'

export const updateChecking = ref(false)
export const updateDismissed = ref(false)
/** Text of the transient toast; empty = hidden. */
export const updateToast = ref('')

const UP_TO_DATE = '已是最新版本 ✅'

/** Runs a manual check; resolves with the toast text it showed. */
export async function checkUpdateManually() {
  if (updateChecking.value) return ''
  updateChecking.value = true
  try {
    updateToast.value = UP_TO_DATE
    return UP_TO_DATE
  } finally {
    updateChecking.value = false
  }
}
