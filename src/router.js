// Hash-mode routing: the route table, lazily loaded pages and the login guard.
import { createRouter, createWebHashHistory } from 'vue-router'
import { hasFamilySession } from './api/session.js'

export const routes = [
  { path: '/', name: 'home', component: () => import('./pages/home/HomePage.vue') },
  { path: '/login', name: 'login', component: () => import('./pages/login/LoginPage.vue') },
  { path: '/collection/:slug', name: 'collection', component: () => import('./pages/collection/CollectionPage.vue') },
  { path: '/play/:slug/:id', name: 'play', component: () => import('./pages/video/VideoPage.vue') },
  { path: '/music/:slug/:id', name: 'play-music', component: () => import('./pages/music/MusicPage.vue') },
  { path: '/book/:slug/:id', name: 'book', component: () => import('./pages/book/BookPage.vue') },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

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
  if (to.meta && to.meta.devOnly) return true
  if (to.name === 'login') return hasSession ? { name: 'home' } : true
  return hasSession ? true : { name: 'login' }
}

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach((to) => loginGuard(to))
  // A page module that fails to load abandons that navigation; the current page stays.
  router.onError((err) => console.error('[router] navigation failed:', err))
  return router
}
