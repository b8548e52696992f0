import { describe, expect, it, vi } from 'vitest'
import { serialQueue, useBookReader } from './bookReader.js'

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
  await new Promise((r) => setTimeout(r, 0))
}

// A reader over a fake document of `pages` pages (300 × 400 at scale 1) in a
// 624 × 824 stage; frames run when the test calls `frames()`.
function makeReader({ pages = 5, episode = { title: '小兔子', resourceUrl: 'http://m/book.pdf' }, open, draw, encode, startPage, onTurned } = {}) {
  const destroyed = []
  const drawn = []
  const revoked = []
  let queuedFrames = []
  let t = 0
  const doc = { numPages: pages }
  const pdf = {
    openPdf: vi.fn((url, onProgress) => {
      const loading = { destroy: vi.fn(async () => destroyed.push(url)) }
      loading.promise = open ? open(onProgress) : Promise.resolve(doc)
      return loading
    }),
    pageSize: async () => ({ width: 300, height: 400 }),
    drawPage: vi.fn(async (d, n, scaleFor, sizeFor) => {
      if (draw) await draw(n)
      drawn.push(n)
      const size = sizeFor({ width: 300 * scaleFor(300), height: 400 * scaleFor(300) })
      const canvas = document.createElement('canvas')
      Object.assign(canvas, size, { page: n })
      return canvas
    }),
  }
  const stage = document.createElement('div')
  Object.defineProperties(stage, { clientWidth: { value: 624 }, clientHeight: { value: 824 } })
  const base = document.createElement('div')
  let snap = 0
  const reader = useBookReader({
    id: 7,
    getEpisodePlay: async () => episode,
    pdf,
    afterDraw: async () => {},
    startPage,
    onTurned,
    encodeJpeg: encode ?? (async (canvas) => ({ page: canvas.page })),
    createObjectURL: (blob) => `blob:${blob.page}#${++snap}`,
    revokeObjectURL: (url) => revoked.push(url),
    nextFrame: (fn) => queuedFrames.push(fn),
    now: () => t,
    pixelRatio: () => 1,
    observeSize: () => () => {},
    log: () => {},
  })
  reader.setStage(stage)
  reader.setBaseLayer(base)
  const frames = () => {
    const run = queuedFrames
    queuedFrames = []
    run.forEach((fn) => fn())
  }
  const shown = () => base.firstChild?.page ?? null
  const at = (ms) => (t = ms)
  const box = { currentTarget: null, target: { closest: () => null }, pointerId: 1 }
  const pointer = (type, x, y = 0) =>
    reader[type === 'down' ? 'onPointerDown' : type === 'move' ? 'onPointerMove' : 'onPointerUp']({ ...box, clientX: x, clientY: y })
  const transformEnd = () => reader.onSheetTransitionEnd({ propertyName: 'transform', target: 1, currentTarget: 1 })
  return { reader, pdf, destroyed, drawn, revoked, frames, shown, at, pointer, transformEnd }
}

describe('serialQueue', () => {
  it('starts each piece after the previous one ended, also after a failure', async () => {
    const run = serialQueue()
    const order = []
    let release
    const first = run(() => new Promise((r) => (release = r)).then(() => order.push('a')))
    const second = run(async () => {
      order.push('b')
      throw new Error('x')
    })
    const third = run(async () => order.push('c'))
    await flush()
    expect(order).toEqual([])
    release()
    await first
    await expect(second).rejects.toThrow('x')
    await third
    expect(order).toEqual(['a', 'b', 'c'])
  })
})

describe('loading a book', () => {
  it('opens at page 1 with the page count, fitted, drawn and the neighbour prefetched', async () => {
    const { reader, shown, drawn } = makeReader()
    await reader.load()
    await flush()
    expect(reader.status.value).toBe('ready')
    expect(reader.pageCount.value).toBe(5)
    expect(reader.currentPage.value).toBe(1)
    expect(reader.aspect.value).toBe(0.75)
    expect({ ...reader.pageBox }).toEqual({ width: 600, height: 800 })
    expect(shown()).toBe(1)
    expect(reader.rendering.value).toBe(false)
    expect(drawn).toEqual([1, 2])
    expect(reader.cache.getSnapshot(2)).toMatch(/^blob:2/)
    expect(reader.showPrev.value).toBe(false)
    expect(reader.showNext.value).toBe(true)
  })

  it('opens at the page it was left at, within the book', async () => {
    for (const [left, pages, opened] of [[4, 5, 4], [9, 5, 5], [0, 5, 1]]) {
      const { reader, shown, drawn } = makeReader({ pages, startPage: () => left })
      await reader.load()
      await flush()
      expect([reader.currentPage.value, shown()]).toEqual([opened, opened])
      expect(drawn[0]).toBe(opened)
    }
  })

  it('reports progress below 100 and fails with the right texts', async () => {
    let progress
    const { reader } = makeReader({
      open: (onProgress) => {
        progress = onProgress
        return new Promise(() => {})
      },
    })
    reader.load()
    await flush()
    progress(10, 40)
    expect(reader.loadPercent.value).toBe(25)
    progress(40, 40)
    expect(reader.loadPercent.value).toBe(99)

    const empty = makeReader({ episode: { title: 'x' } })
    await empty.reader.load()
    expect(empty.reader.status.value).toBe('error')
    expect(empty.reader.message.value).toBe('绘本加载失败了：这一本还没有内容哦')

    const broken = makeReader({ open: () => Promise.reject(Object.assign(new Error('Invalid PDF structure.'), { name: 'InvalidPDFException' })) })
    await broken.reader.load()
    expect(broken.reader.message.value).toBe('绘本加载失败了，等一下再试试吧～')
  })

  it('ends in the error view when page 1 cannot be drawn, and loads again on retry', async () => {
    let fail = true
    const { reader, shown, destroyed } = makeReader({
      draw: async () => {
        if (fail) throw new Error('boom')
      },
    })
    await reader.load()
    expect(reader.status.value).toBe('error')
    expect(reader.message.value).toBe('绘本加载失败了，等一下再试试吧～')
    expect(reader.rendering.value).toBe(false)
    fail = false
    await reader.load()
    expect(destroyed).toHaveLength(1) // the first document was let go
    expect(reader.status.value).toBe('ready')
    expect(shown()).toBe(1)
  })

  it('destroys the loading task when the reader is left during loading', async () => {
    const { reader, destroyed } = makeReader({ open: () => new Promise(() => {}) })
    reader.load()
    await flush()
    reader.leave()
    await flush()
    expect(destroyed).toEqual(['http://m/book.pdf'])
    expect(reader.status.value).toBe('loading')
  })

  it('releases snapshots and the document on leaving', async () => {
    const { reader, destroyed, revoked } = makeReader()
    await reader.load()
    await flush()
    reader.leave()
    await flush()
    expect(destroyed).toHaveLength(1)
    expect(revoked).toHaveLength(1) // page 2's prefetched snapshot
  })
})

describe('turning pages', () => {
  async function ready(options) {
    const r = makeReader(options)
    await r.reader.load()
    await flush()
    return r
  }

  it('turns by key: past the dead frames it settles, and the end of the animation moves the page', async () => {
    const onTurned = vi.fn()
    const { reader, frames, shown, transformEnd } = await ready({ onTurned })
    reader.onKey({ key: 'ArrowRight' })
    await flush()
    expect(reader.flip.value).toMatchObject({ dir: 'next', target: 2, p: 0, settle: 'none' })
    expect(reader.flip.value.front).toMatch(/^blob:1/)
    expect(reader.flip.value.back).toMatch(/^blob:2/)
    expect(shown()).toBe(2)
    frames()
    expect(reader.flip.value.settle).toBe('none')
    frames()
    expect(reader.flip.value).toMatchObject({ p: 1, settle: 'complete' })
    expect(reader.showNext.value).toBe(false) // hidden while settling
    reader.onKey({ key: 'ArrowRight' }) // ignored while settling
    reader.onSheetTransitionEnd({ propertyName: 'opacity', target: 1, currentTarget: 1 })
    expect(reader.currentPage.value).toBe(1)
    expect(onTurned).not.toHaveBeenCalled()
    transformEnd()
    expect(reader.flip.value).toBeNull()
    expect(reader.currentPage.value).toBe(2)
    expect(onTurned.mock.calls).toEqual([[2]])
    await flush()
    expect(reader.flip.value).toBeNull()
    reader.onKey({ key: 'PageUp' })
    await flush()
    expect(reader.flip.value).toMatchObject({ dir: 'prev', target: 1 })
  })

  it('does nothing past the ends or in television mode for up and down', async () => {
    const { reader } = await ready({ pages: 1 })
    expect(reader.showPrev.value || reader.showNext.value).toBe(false)
    for (const key of ['PageDown', 'ArrowLeft']) reader.onKey({ key })
    await flush()
    expect(reader.flip.value).toBeNull()

    const two = await ready({ pages: 2 })
    two.reader.onKey({ key: 'ArrowDown' }, { tvMode: true })
    await flush()
    expect(two.reader.flip.value).toBeNull()
  })

  it('follows a leftward drag, springs back when released slowly at 20 %', async () => {
    const { reader, pointer, at, shown, transformEnd } = await ready()
    at(0)
    pointer('down', 500)
    at(16)
    pointer('move', 490) // inside the dead zone
    await flush()
    expect(reader.drag.preparing).toBe(false)
    at(100)
    pointer('move', 480, 30) // more down than sideways
    at(200)
    pointer('move', 480)
    expect(reader.drag.preparing).toBe(true)
    expect(reader.showNext.value).toBe(false)
    await flush()
    expect(reader.flip.value).toMatchObject({ dir: 'next', target: 2, p: 0, settle: 'none' })
    expect(shown()).toBe(2)
    at(1200)
    pointer('move', 416) // 84 px of 420: 20 %
    expect(reader.flip.value.p).toBeCloseTo(0.2)
    at(2200)
    pointer('up', 416)
    expect(reader.flip.value).toMatchObject({ settle: 'cancel', p: 0 })
    transformEnd()
    expect(reader.currentPage.value).toBe(1)
    expect(shown()).toBe(1)
  })

  it('completes a 20 % drag released with a quick leftward flick', async () => {
    const { reader, pointer, at, transformEnd } = await ready()
    at(0)
    pointer('down', 500)
    at(10)
    pointer('move', 480)
    await flush()
    at(20)
    pointer('move', 450)
    at(30)
    pointer('move', 416)
    pointer('up', 416)
    expect(reader.flip.value).toMatchObject({ settle: 'complete', p: 1 })
    transformEnd()
    expect(reader.currentPage.value).toBe(2)
  })

  it('ends a flip released where it already stands without waiting for an animation', async () => {
    const { reader, pointer, at } = await ready()
    at(0)
    pointer('down', 500)
    at(1000)
    pointer('move', 480)
    await flush()
    at(5000)
    pointer('move', 0) // past a full turn
    expect(reader.flip.value.p).toBe(1)
    at(9000)
    pointer('up', 0)
    await flush()
    expect(reader.flip.value).toBeNull()
    expect(reader.currentPage.value).toBe(2)
  })

  it('creates no flip for a drag released before its snapshots are ready, or towards a missing page', async () => {
    let hold
    const { reader, pointer } = await ready({
      encode: (canvas) => (canvas.page === 1 ? new Promise((r) => (hold = () => r({ page: 1 }))) : Promise.resolve({ page: canvas.page })),
    })
    pointer('down', 500)
    pointer('move', 470)
    await flush()
    pointer('up', 470)
    hold()
    await flush()
    expect(reader.flip.value).toBeNull()
    expect(reader.drag.preparing).toBe(false)

    pointer('down', 100)
    pointer('move', 160) // rightward on page 1: no page before
    expect(reader.drag.on).toBe(false)
    await flush()
    expect(reader.flip.value).toBeNull()
  })

  it('drops a button turn while a finger holds a flip, and starts none when a snapshot fails', async () => {
    const { reader, pointer } = await ready()
    pointer('down', 500)
    pointer('move', 470)
    await flush()
    const held = reader.flip.value
    expect(held).toBeTruthy()
    reader.turn('next')
    await flush()
    expect(reader.flip.value).toBe(held)
    expect(reader.flip.value.settle).toBe('none')

    const failing = await ready({ encode: async (canvas) => (canvas.page === 3 ? null : { page: canvas.page }) })
    failing.reader.turnTo(3)
    await flush()
    expect(failing.reader.flip.value).toBeNull()
  })

  it('redraws the current page on a real resize, not on the first fit or a small change', async () => {
    const { reader, drawn, shown } = await ready()
    expect(drawn).toEqual([1, 2])
    reader.fit() // same stage: nothing
    await flush()
    expect(drawn).toEqual([1, 2])
    const stage = document.createElement('div')
    Object.defineProperties(stage, { clientWidth: { value: 474 }, clientHeight: { value: 824 } })
    reader.setStage(stage)
    reader.fit()
    expect(reader.rendering.value).toBe(true)
    await flush()
    expect({ ...reader.pageBox }).toEqual({ width: 450, height: 600 })
    expect(drawn).toEqual([1, 2, 1, 2])
    expect(shown()).toBe(1)
    expect(reader.rendering.value).toBe(false)
  })

  it.each([
    ['completes', 'complete', 2],
    ['springs back', 'cancel', 1],
  ])('after a resize during a turn that %s, the page shown is the page number', async (_, ending, page) => {
    const { reader, frames, shown, pointer, at, transformEnd } = await ready()
    if (ending === 'complete') {
      reader.onKey({ key: 'ArrowRight' })
      await flush()
    } else {
      at(0)
      pointer('down', 500)
      at(200)
      pointer('move', 480)
      await flush()
      await flush()
    }
    expect(reader.flip.value).toMatchObject({ target: 2 })
    const stage = document.createElement('div')
    Object.defineProperties(stage, { clientWidth: { value: 474 }, clientHeight: { value: 824 } })
    reader.setStage(stage)
    reader.fit()
    await flush()
    expect(shown()).toBe(2) // under the turning sheet
    if (ending === 'complete') {
      frames()
      frames()
    } else {
      at(1200)
      pointer('up', 480)
    }
    transformEnd()
    await flush()
    expect(reader.currentPage.value).toBe(page)
    expect(shown()).toBe(page)
    expect(reader.cache.getCanvas(page).width).toBe(450)
  })
})
