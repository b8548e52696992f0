// The collection page's data: fetching the detail by slug, the
// "view_collection" report, the one-item pass-throughs and the preload of the
// first episode.
import { ref, computed } from 'vue'
import { passThroughRoute } from './episodeRules.js'
import { reportFailure } from '../../api/friendlyErrors.js'

export const LOAD_FAILED = '加载失败～'

/**
 * @param {string} slug
 * @param {object} deps
 * @param {(slug: string) => Promise<object>} deps.getCollection
 * @param {(action: string, data: object) => void} deps.reportActivity
 * @param {(episode: object) => void} deps.preloadEpisode
 * @param {() => void} deps.releasePreload
 * @param {(route: object) => void} deps.replaceRoute
 * @param {() => void} [deps.afterFetch]  runs after every fetch, success or failure
 * @param {() => boolean} [deps.isLeft]   true once the page has gone
 */
export function useCollectionDetail(
  slug,
  { getCollection, reportActivity, preloadEpisode, releasePreload, replaceRoute, afterFetch = () => {}, isLeft = () => false },
) {
  const collection = ref(null)
  const loading = ref(true)
  const error = ref('')

  const episodes = computed(() => (Array.isArray(collection.value?.episodes) ? collection.value.episodes : []))
  const isMusic = computed(() => collection.value?.type === 'music')
  const isBook = computed(() => collection.value?.type === 'book')

  async function fetchDetail() {
    loading.value = true
    error.value = ''
    try {
      const detail = await getCollection(slug)
      if (isLeft()) return
      collection.value = detail
      reportActivity('view_collection', { collectionId: detail?.id })
      const onward = passThroughRoute(slug, detail)
      if (onward) {
        if (onward.name === 'play-music') releasePreload()
        replaceRoute(onward)
        return
      }
      preloadEpisode(episodes.value[0])
    } catch (e) {
      error.value = reportFailure('collection', e, LOAD_FAILED)
    } finally {
      loading.value = false
      if (!isLeft()) afterFetch()
    }
  }

  return { collection, loading, error, episodes, isMusic, isBook, fetchDetail }
}
