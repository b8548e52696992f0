// The picture-book reader's state and behaviour: loading the book, fitting
// and drawing pages (serially, cached), snapshots for the turning sheet, and
// the page turn by drag, button or key. The PDF renderer, the service call and
// the browser facilities come in as dependencies, so this runs in unit tests.
import { computed, reactive, ref, shallowRef } from 'vue'
import { PageCache } from './bookPageCache.js'
import {
  DEFAULT_ASPECT,
  JPEG_QUALITY,
  NO_CONTENT,
  canvasSize,
  dragDirection,
  fitPageBox,
  keyDirection,
  loadErrorMessage,
  loadPercent as percentOf,
  newDrag,
  releaseSettle,
  renderScale,
  trackVelocity,
  turnProgress,
  turnTarget,
} from './bookRules.js'

/** One chain of work: each piece starts after the previous one has ended, however it ended. */
export function serialQueue() {
  let tail = Promise.resolve()
  return (work) => {
    const result = tail.then(work)
    tail = result.catch(() => {})
    return result
  }
}

const toJpeg = (canvas) => new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', JPEG_QUALITY))

/**
 * @param {object} deps
 * @param {string|number} deps.id  the episode id
 * @param {(id: string|number) => Promise<object>} deps.getEpisodePlay
 * @param {object} deps.pdf  { openPdf(url, onProgress) -> {promise, destroy}, pageSize(doc, n), drawPage(doc, n, scaleFor, sizeFor) }
 * @param {() => Promise<void>} deps.afterDraw  resolves once the screen shows the new state
 * @param {() => number} [deps.startPage]  the page to open at (the one the book was left at); 1 by default
 * @param {(page: number) => void} [deps.onTurned]  a turn has ended on `page`
 */
export function useBookReader({
  id,
  getEpisodePlay,
  pdf,
  afterDraw,
  startPage = () => 1,
  onTurned = () => {},
  encodeJpeg = toJpeg,
  createObjectURL = (blob) => URL.createObjectURL(blob),
  revokeObjectURL = (url) => URL.revokeObjectURL(url),
  nextFrame = (fn) => requestAnimationFrame(fn),
  now = () => performance.now(),
  pixelRatio = () => globalThis.devicePixelRatio,
  observeSize = (el, fn) => {
    const observer = new ResizeObserver(() => fn())
    observer.observe(el)
    return () => observer.disconnect()
  },
  log = (...args) => console.error(...args),
}) {
  const episode = shallowRef(null)
  const status = ref('loading')
  const message = ref('')
  const loadPercent = ref(0)
  const pageCount = ref(0)
  const currentPage = ref(1)
  const aspect = ref(DEFAULT_ASPECT)
  const rendering = ref(false)
  const flip = ref(null)
  const pageBox = reactive({ width: 0, height: 0 })
  const drag = reactive(newDrag())

  const cache = new PageCache(revokeObjectURL)
  const queue = serialQueue()
  const pendingSnapshots = new Map()
  let task = null
  let doc = null
  let generation = 0
  let left = false
  let stage = null
  let baseLayer = null
  let stopObserving = null

  const settling = computed(() => !!flip.value && flip.value.settle !== 'none')
  const arrowsShown = computed(() => !settling.value && !drag.preparing)
  const showPrev = computed(() => arrowsShown.value && currentPage.value > 1)
  const showNext = computed(() => arrowsShown.value && currentPage.value < pageCount.value)

  function releaseDocument() {
    const old = task
    task = null
    doc = null
    if (old) Promise.resolve().then(() => old.destroy()).catch(() => {})
  }

  // ---- loading -------------------------------------------------------------

  async function load() {
    const mine = ++generation
    const stale = () => left || mine !== generation
    releaseDocument()
    cache.dispose()
    status.value = 'loading'
    message.value = ''
    loadPercent.value = 0
    try {
      let ep
      try {
        ep = await getEpisodePlay(id)
      } catch (e) {
        throw e
      }
      if (stale()) return
      episode.value = ep
      if (!ep?.resourceUrl) throw new Error(NO_CONTENT)
      task = pdf.openPdf(ep.resourceUrl, (loaded, total) => {
        const percent = percentOf(loaded, total)
        if (!stale() && percent !== null) loadPercent.value = percent
      })
      const opened = await task.promise
      if (stale()) return
      doc = opened
      pageCount.value = opened.numPages
      const first = await pdf.pageSize(opened, 1)
      if (stale()) return
      aspect.value = first.width / first.height
      // The page the book was left at, when it still has it.
      const start = Math.min(Math.max(1, Math.floor(Number(startPage())) || 1), opened.numPages)
      currentPage.value = start
      status.value = 'ready'
      await afterDraw()
      if (stale()) return
      if (!stopObserving && stage) stopObserving = observeSize(stage, fit)
      fit()
      rendering.value = true
      try {
        await render(start)
        if (stale()) return
        showPage(start)
      } finally {
        if (!stale()) rendering.value = false
      }
      prefetch()
    } catch (e) {
      if (stale()) return
      log('[BookReader] 加载失败', e)
      message.value = loadErrorMessage(e)
      status.value = 'error'
      rendering.value = false
    }
  }

  // ---- fitting and drawing -------------------------------------------------

  function fit() {
    if (!stage) return
    const box = fitPageBox({ width: stage.clientWidth, height: stage.clientHeight }, aspect.value, pageBox)
    if (!box) return
    const previousWidth = pageBox.width
    pageBox.width = box.width
    pageBox.height = box.height
    if (status.value !== 'ready' || previousWidth === 0) return
    cache.clearCanvases()
    const mine = generation
    rendering.value = true
    showBasePage()
      .catch(() => {})
      .finally(() => {
        if (mine === generation && !left) rendering.value = false
      })
    prefetch()
  }

  // The page under the sheet: the target while a flip runs, else the current page.
  const basePage = () => (flip.value ? flip.value.target : currentPage.value)

  /**
   * Shows the base page, drawing it first when a resize has dropped its
   * canvas; a flip that ends meanwhile asks again for its own page.
   */
  function showBasePage() {
    const n = basePage()
    if (cache.getCanvas(n)) {
      showPage(n)
      return Promise.resolve()
    }
    return render(n).then(() => {
      if (basePage() === n) showPage(n)
    })
  }

  function render(n) {
    const cached = cache.getCanvas(n)
    if (cached) return Promise.resolve(cached)
    return queue(async () => {
      const again = cache.getCanvas(n)
      if (again) return again
      const current = doc
      if (!current) throw new Error('doc gone')
      const canvas = await pdf.drawPage(
        current,
        n,
        (pageWidth) => renderScale(pageBox.width, pageWidth, pixelRatio()),
        canvasSize,
      )
      if (current !== doc) throw new Error('doc gone')
      canvas.classList.add('book-canvas')
      cache.setCanvas(n, canvas, [currentPage.value, flip.value ? flip.value.target : 0])
      return canvas
    })
  }

  function snapshot(n) {
    const cached = cache.getSnapshot(n)
    if (cached) return Promise.resolve(cached)
    if (pendingSnapshots.has(n)) return pendingSnapshots.get(n)
    const mine = generation
    const making = (async () => {
      const canvas = await render(n)
      const blob = await encodeJpeg(canvas)
      if (!blob) throw new Error('snapshot failed')
      if (left || mine !== generation) throw new Error('doc gone')
      const url = createObjectURL(blob)
      cache.setSnapshot(n, url)
      return url
    })().finally(() => pendingSnapshots.delete(n))
    pendingSnapshots.set(n, making)
    return making
  }

  function prefetch() {
    for (const n of [currentPage.value - 1, currentPage.value + 1]) {
      if (n < 1 || n > pageCount.value) continue
      render(n)
        .then(() => snapshot(n))
        .catch(() => {})
    }
  }

  function showPage(n) {
    const canvas = cache.getCanvas(n)
    if (canvas && baseLayer) baseLayer.replaceChildren(canvas)
  }

  // ---- turning -------------------------------------------------------------

  function startFlip(dir, target, front, back) {
    const created = reactive({ dir, target, front, back, p: 0, settle: 'none' })
    flip.value = created
    showPage(target)
    return created
  }

  function settle(kind) {
    const f = flip.value
    if (!f || f.settle !== 'none') return
    f.settle = kind
    const end = kind === 'complete' ? 1 : 0
    // Nothing to animate: the sheet already sits where it ends, so no
    // transition runs and no end event will come.
    if (f.p === end) Promise.resolve().then(() => settleEnded(f))
    else f.p = end
  }

  /** The settle animation of flip `f` (default: the current one) has ended. */
  function settleEnded(f = flip.value) {
    if (!f || f !== flip.value || f.settle === 'none') return
    flip.value = null
    if (f.settle === 'complete') currentPage.value = f.target
    showBasePage().catch(() => {})
    if (f.settle === 'complete') {
      prefetch()
      onTurned(f.target)
    }
  }

  async function turnTo(n) {
    if (!doc || settling.value || drag.preparing) return
    if (!(n >= 1 && n <= pageCount.value) || n === currentPage.value) return
    const from = currentPage.value
    const mine = generation
    let front, back
    try {
      ;[front, back] = await Promise.all([snapshot(from), snapshot(n)])
    } catch {
      return
    }
    if (left || mine !== generation || flip.value || currentPage.value !== from) return
    const created = startFlip(n > from ? 'next' : 'prev', n, front, back)
    // Two frames later, so the sheet is drawn flat before it turns.
    nextFrame(() =>
      nextFrame(() => {
        if (flip.value === created) settle('complete')
      }),
    )
  }

  function turn(dir) {
    const target = turnTarget(dir, currentPage.value, pageCount.value)
    if (target !== null) turnTo(target)
  }

  function onKey(event, { tvMode = false } = {}) {
    if (status.value !== 'ready') return
    const dir = keyDirection(event.key)
    if (!dir) return
    // On a remote the up and down keys move the focus instead.
    if (tvMode && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) return
    event.preventDefault?.()
    turn(dir)
  }

  // ---- dragging ------------------------------------------------------------

  function onPointerDown(event) {
    if (settling.value || drag.preparing) return
    if (event.target?.closest?.('button')) return
    Object.assign(drag, {
      on: true,
      x0: event.clientX,
      y0: event.clientY,
      lastX: event.clientX,
      lastT: now(),
      vx: 0,
      preparing: false,
      dir: null,
    })
    try {
      event.currentTarget?.setPointerCapture?.(event.pointerId)
    } catch {
      // capture is a nicety; the drag works without it
    }
  }

  function onPointerMove(event) {
    if (!drag.on || settling.value) return
    trackVelocity(drag, event.clientX, now())
    const dx = event.clientX - drag.x0
    const dy = event.clientY - drag.y0
    const f = flip.value
    if (!f && !drag.preparing) {
      const dir = dragDirection(dx, dy)
      if (!dir) return
      drag.dir = dir
      const from = currentPage.value
      const target = turnTarget(dir, from, pageCount.value)
      if (target === null) {
        drag.on = false
        return
      }
      drag.preparing = true
      const mine = generation
      Promise.all([snapshot(from), snapshot(target)])
        .then(([front, back]) => {
          if (left || mine !== generation) return
          if (drag.on && drag.dir === dir && !flip.value && currentPage.value === from) startFlip(dir, target, front, back)
        })
        .catch(() => {})
        .finally(() => {
          drag.preparing = false
        })
    } else if (f && f.dir === drag.dir) {
      f.p = turnProgress(dx, pageBox.width)
    }
  }

  function onPointerUp() {
    const wasOn = drag.on
    drag.on = false
    const f = flip.value
    if (f && f.settle === 'none' && wasOn) settle(releaseSettle(f.dir, f.p, drag.vx))
  }

  function onSheetTransitionEnd(event) {
    if (event.propertyName !== 'transform' || event.target !== event.currentTarget) return
    settleEnded()
  }

  // ---- elements and leaving ------------------------------------------------

  function setStage(el) {
    stage = el
  }

  function setBaseLayer(el) {
    baseLayer = el
    if (el && status.value === 'ready') showPage(flip.value ? flip.value.target : currentPage.value)
  }

  function leave() {
    left = true
    generation++
    stopObserving?.()
    stopObserving = null
    cache.dispose()
    pendingSnapshots.clear()
    releaseDocument()
  }

  return {
    // state
    episode,
    status,
    message,
    loadPercent,
    pageCount,
    currentPage,
    aspect,
    rendering,
    flip,
    pageBox,
    drag,
    settling,
    showPrev,
    showNext,
    // operations
    load,
    fit,
    turn,
    turnTo,
    onKey,
    onPointerDown,
    onPointerMove,
    onPointerUp,
    onSheetTransitionEnd,
    settleEnded,
    setStage,
    setBaseLayer,
    leave,
    // for tests
    cache,
  }
}
