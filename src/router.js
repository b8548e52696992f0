// Hash-mode routing: the route table, lazily loaded pages and the login guard.
import { createRouter, createWebHashHistory } from 'vue-router'
import { hasFamilySession } from './api/session.js'
import { currentConnection, loadConnection } from './api/connection.js'
import { hasParentsAccess } from './platform/parentsAccess.js'

// Page modules by route name; the router loads them lazily, and
// prefetchPages loads them ahead of a tap.
const pageModules = {
  home: () => import('./pages/home/HomePage.vue'),
  login: () => import('./pages/login/LoginPage.vue'),
  collection: () => import('./pages/collection/CollectionPage.vue'),
  play: () => import('./pages/video/VideoPage.vue'),
  'play-music': () => import('./pages/music/MusicPage.vue'),
  book: () => import('./pages/book/BookPage.vue'),
  parents: () => import('./pages/parents/ParentsPage.vue'),
  pairing: () => import('./pages/pairing/PairingPage.vue'),
}

export const routes = [
  { path: '/', name: 'home', component: pageModules.home },
  { path: '/login', name: 'login', component: pageModules.login },
  { path: '/collection/:slug', name: 'collection', component: pageModules.collection },
  // Players: the page before them goes at once, without its leaving animation.
  { path: '/play/:slug/:id', name: 'play', component: pageModules.play, meta: { player: true } },
  { path: '/music/:slug/:id', name: 'play-music', component: pageModules['play-music'], meta: { player: true } },
  { path: '/book/:slug/:id', name: 'book', component: pageModules.book, meta: { player: true } },
  // The parents' corner, behind the parents' gate; pairing needs no family session.
  { path: '/parents', name: 'parents', component: pageModules.parents, meta: { parents: true } },
  { path: '/pairing', name: 'pairing', component: pageModules.pairing, meta: { noSession: true } },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

/**
 * Loads the named pages' modules (and what they import) without showing them.
 * With the router, their routes then hold the loaded page, so that a tap
 * changes the route without waiting for the module loader again.
 */
export function prefetchPages(names, router = null) {
  for (const name of names) {
    pageModules[name]?.()
      .then((mod) => {
        const record = router?.getRoutes().find((r) => r.name === name)
        if (record && typeof record.components?.default === 'function' && mod?.default) record.components.default = mod.default
      })
      .catch(() => {})
  }
}

/**
 * The service answers a page needs before it can show anything, by route:
 * a direct address to a player starts them while the page module loads.
 * @returns {{collection?: string, episode?: string, family?: boolean}|null}
 */
export function routeData(to) {
  const slug = to.params?.slug ? String(to.params.slug) : ''
  const id = to.params?.id ? String(to.params.id) : ''
  switch (to.name) {
    case 'play':
    case 'play-music':
      return slug ? { collection: slug, family: true } : null
    case 'book':
      return id ? { episode: id } : null
    case 'collection':
      return slug ? { collection: slug } : null
    default:
      return null
  }
}

// Started in a task of its own: while a page module loads, that task runs
// at once; when the module is already there, the route changes first (starting
// requests takes the shell 15-20 ms, which a tap would feel) and the page's own
// requests meet these in the answer cache.
function warmRouteData(to) {
  const wanted = routeData(to)
  if (!wanted) return
  setTimeout(() => {
    import('./api/endpoints.js')
      .then((api) => {
        if (wanted.collection) api.loadCollection(wanted.collection).catch(() => {})
        if (wanted.episode) api.loadEpisodePlay(wanted.episode).catch(() => {})
        if (wanted.family) api.loadFamily().catch(() => {})
      })
      .catch(() => {})
  }, 0)
}

// The component gallery exists only in development builds (the Vite dev server);
// production bundles drop this branch and the gallery module with it.
if (import.meta.env.DEV) {
  routes.splice(routes.length - 1, 0, {
    path: '/dev/gallery',
    name: 'dev-gallery',
    meta: { devOnly: true },
    component: () => import('./dev/ComponentGallery.vue'),
  })
}

/**
 * The login guard: without a stored family token every route leads to "login";
 * with one, "login" leads home. No service call is made.
 * @returns {true | {name: string}}
 */
export function loginGuard(to, hasSession = hasFamilySession()) {
  if (to.meta && (to.meta.devOnly || to.meta.noSession)) return true
  if (to.name === 'login') return hasSession ? { name: 'home' } : true
  return hasSession ? true : { name: 'login' }
}

/**
 * The pairing and parents' guard: a client with no service to talk to starts
 * at "pairing"; the parents' corner needs the gate answered just before.
 * @returns {true | {name: string}}
 */
export function pairingGuard(to, { needsPairing = currentConnection().needsPairing, parentsAccess = hasParentsAccess() } = {}) {
  if (to.meta?.devOnly || to.name === 'pairing') return true
  if (needsPairing) return { name: 'pairing' }
  if (to.meta?.parents && !parentsAccess) return { name: 'home' }
  return true
}

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach(async (to) => {
    // The first navigation waits for the shell's answer about the pairing (one bridge call).
    await loadConnection()
    const paired = pairingGuard(to)
    if (paired !== true) return paired
    const verdict = loginGuard(to)
    if (verdict === true) warmRouteData(to)
    return verdict
  })
  // A page module that fails to load abandons that navigation; the current page stays.
  router.onError((err) => console.error('[router] navigation failed:', err))
  return router
}
