// The episode page controller of the video and music pages: loads the
// collection, finds the route's episode, moves between episodes by replacing
// the route, reports activity, writes the play history and warms the next
// episode. One instance lives as long as its page; switching episodes only
// replaces the route.
import { computed, onScopeDispose, ref, watch } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { getStoredFamily, loadCollection, loadFamily, reportActivity } from '../api/index.js'
import { reportFailure } from '../api/friendlyErrors.js'
import { preloadEpisode, releasePreload } from './episodePreloader.js'
import { afterPaintWhenIdle } from '../platform/idle.js'
import { mark } from '../platform/marks.js'
import { pushPlayHistory, savePlayPosition } from './playHistory.js'
import {
  audioTracks as audioTracksOf,
  episodeIndex,
  episodeRouteFor,
  episodesOf,
  historyEntry,
  kindRedirect,
  neighbours,
  routeEpisodeId,
} from './episodeRules.js'

export const LOAD_FAILED = '加载失败～'

/**
 * @param {{routeName: string, kind: 'video'|'audio'}} options
 * @param {object} [deps] the router, the route and the services; the real ones by default
 */
export function useEpisodePage({ routeName, kind }, deps = {}) {
  const {
    route = useRoute(),
    router = useRouter(),
    getCollection: collectionOf = loadCollection,
    fetchFamily: refreshFamily = loadFamily,
    getStoredFamily: storedFamily = getStoredFamily,
    reportActivity: report = reportActivity,
    pushPlayHistory: writeHistory = pushPlayHistory,
    savePlayPosition: writePosition = savePlayPosition,
    preloadEpisode: warm = preloadEpisode,
    releasePreload: releaseWarm = releasePreload,
    // The next episode warms once the started one is on screen, not while it starts.
    later = (fn) => afterPaintWhenIdle(fn, { timeoutMs: 3000 }),
  } = deps

  const slug = route.params?.slug ? String(route.params.slug) : ''
  mark('page')

  // The id follows the route while the route is this page's; while the page
  // leaves (the route already names another page) it keeps the last episode.
  let lastRouteId = routeEpisodeId(route.params?.id)
  const currentId = computed(() => {
    if (route.name === routeName) lastRouteId = routeEpisodeId(route.params?.id)
    return lastRouteId
  })

  const detail = ref(null)
  const loading = ref(true)
  const error = ref('')
  const familySettings = ref(storedFamily())

  const episodes = computed(() => episodesOf(detail.value))
  const currentIndex = computed(() => episodeIndex(episodes.value, currentId.value))
  const current = computed(() => episodes.value[currentIndex.value] ?? null)
  const around = computed(() => neighbours(episodes.value, currentIndex.value))
  const hasNext = computed(() => around.value.next !== null)
  const hasPrev = computed(() => around.value.prev !== null)
  const audioTracks = computed(() => audioTracksOf(episodes.value, current.value))

  let lastReportedId = null
  let lastHistoryId = null
  let cancelWarm = null
  onScopeDispose(() => cancelWarm?.())

  refreshFamily()
    .then((family) => {
      if (family) familySettings.value = family
    })
    .catch(() => {})

  function checkKind() {
    const target = kindRedirect(kind, current.value, slug)
    if (target) router.replace(target)
  }
  watch(current, (episode) => {
    if (episode) checkKind()
  })

  // The first load may use the answer the collection page just had; a retry asks the service again.
  let loads = 0
  async function load() {
    loading.value = true
    error.value = ''
    try {
      detail.value = await collectionOf(slug, { fresh: loads++ > 0 })
      mark('data')
      checkKind()
    } catch (e) {
      error.value = reportFailure('video', e, LOAD_FAILED)
    } finally {
      loading.value = false
    }
  }

  const collectionId = () => detail.value?.id

  function goTo(id, userInitiated = false) {
    if (id === undefined || id === null || id === '') return
    const target = Number(id)
    if (target === currentId.value) return
    if (userInitiated) {
      report('switch_episode', { collectionId: collectionId(), episodeId: target })
      lastReportedId = target
    }
    router.replace(episodeRouteFor(routeName, slug, target))
  }

  function goBack() {
    if (router.options?.history?.state?.back) router.back()
    else router.replace({ name: 'collection', params: { slug } })
  }

  function onStarted(episode) {
    const started = episode ?? current.value
    const id = started ? started.id : currentId.value
    if (id !== lastReportedId) {
      lastReportedId = id
      report('play', { collectionId: collectionId(), episodeId: id })
    }
    if (started && started.id !== lastHistoryId) {
      lastHistoryId = started.id
      writeHistory(kind, historyEntry(slug, detail.value, started))
    }
    releaseWarm()
    cancelWarm?.()
    const next = around.value.next
    cancelWarm = later(() => {
      cancelWarm = null
      warm(next)
    })
  }

  /** How far the child got in episode `id`, for "continue watching" (0: from the start). */
  function onPosition(id, seconds) {
    writePosition(kind, slug, Number(id), seconds)
  }

  function onEnded() {
    report('complete', { collectionId: collectionId(), episodeId: currentId.value })
    onPosition(currentId.value, 0)
    if (kind === 'video' && hasNext.value) goTo(around.value.next.id)
  }

  function onNext() {
    if (hasNext.value) goTo(around.value.next.id, true)
  }

  function onPrev() {
    if (hasPrev.value) goTo(around.value.prev.id, true)
  }

  return {
    slug,
    currentId,
    detail,
    loading,
    error,
    familySettings,
    episodes,
    currentIndex,
    current,
    hasNext,
    hasPrev,
    audioTracks,
    load,
    goTo,
    goBack,
    onStarted,
    onEnded,
    onPosition,
    onNext,
    onPrev,
  }
}
