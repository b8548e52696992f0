// A reactive media query, for layouts that change more than sizes.
import { ref, onScopeDispose } from 'vue'

export function useMediaQuery(query) {
  const list = typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(query) : null
  const matches = ref(list ? list.matches : false)
  if (list) {
    const onChange = (event) => {
      matches.value = event.matches
    }
    list.addEventListener('change', onChange)
    onScopeDispose(() => list.removeEventListener('change', onChange))
  }
  return matches
}
