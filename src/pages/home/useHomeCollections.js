// The family's collections on the home page: fetching, the type, age and name
// filters, and the lists and counts derived from them.
import { ref, computed } from 'vue'
import { reportFailure } from '../../api/friendlyErrors.js'
import { matchingCollections, visibleCollections, chipCounts, filtersActive as anyFilter } from './collectionFilters.js'

export const LOAD_FAILED = '加载失败，请稍后再试～'

/**
 * @param {object} deps
 * @param {() => Promise<{items: object[]}>} deps.listCollections
 * @param {() => void} [deps.afterFetch]  runs after every fetch, success or failure
 */
export function useHomeCollections({ listCollections, afterFetch = () => {} }) {
  const collections = ref([])
  const loading = ref(true)
  const loadError = ref('')
  const typeFilter = ref('')
  const ageFilter = ref(0)
  const query = ref('')

  const matching = computed(() =>
    matchingCollections(collections.value, { ageFilter: ageFilter.value, query: query.value }),
  )
  const visible = computed(() => visibleCollections(matching.value, typeFilter.value))
  const counts = computed(() => chipCounts(matching.value))
  const filtersActive = computed(() => anyFilter(ageFilter.value, query.value))

  async function fetchList() {
    loading.value = true
    loadError.value = ''
    try {
      const answer = await listCollections()
      collections.value = Array.isArray(answer?.items) ? answer.items : []
    } catch (e) {
      // The previous list stays.
      loadError.value = reportFailure('home', e, LOAD_FAILED)
    } finally {
      loading.value = false
      afterFetch()
    }
  }

  return { collections, loading, loadError, typeFilter, ageFilter, query, matching, visible, counts, filtersActive, fetchList }
}
