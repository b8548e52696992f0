import { effectScope } from 'vue'
import { describe, expect, it, vi } from 'vitest'
import { readingSpan, useReadingReport } from './readingReport.js'

function setup({ collectionId = 3 } = {}) {
  let t = 0
  const doc = new EventTarget()
  doc.visibilityState = 'visible'
  const win = new EventTarget()
  const report = vi.fn()
  const scope = effectScope()
  const reading = scope.run(() => useReadingReport({ collectionId: () => collectionId, episodeId: 8, report, doc, win, now: () => t }))
  const at = (seconds) => (t = seconds * 1000)
  const visibility = (state) => {
    doc.visibilityState = state
    doc.dispatchEvent(new Event('visibilitychange'))
  }
  const sent = () => report.mock.calls.map(([action, data]) => [action, JSON.stringify(data)])
  return { reading, scope, at, visibility, win, sent }
}

describe('reading report', () => {
  it('sends each span once: on hiding, not again on leaving the page; a new span when shown again', () => {
    const { reading, scope, at, visibility, win, sent } = setup()
    reading.turned() // before the book is shown: no span
    at(2)
    reading.begin()
    reading.turned()
    reading.turned()
    at(62.4)
    visibility('hidden')
    win.dispatchEvent(new Event('pagehide'))
    at(600) // hidden for minutes: not reading
    visibility('visible')
    reading.turned()
    at(610)
    scope.stop()
    scope.stop()
    expect(sent()).toEqual([
      ['read', '{"collectionId":3,"episodeId":8,"pagesTurned":2,"seconds":60}'],
      ['read', '{"collectionId":3,"episodeId":8,"pagesTurned":1,"seconds":10}'],
    ])
  })

  it('sends nothing for an empty span or a book never shown, and leaves out an unknown collection', () => {
    const never = setup()
    never.at(30)
    never.scope.stop()
    expect(never.sent()).toEqual([])

    const quick = setup({ collectionId: null })
    quick.reading.begin()
    quick.scope.stop()
    expect(quick.sent()).toEqual([])

    const unknown = setup({ collectionId: null })
    unknown.reading.begin()
    unknown.at(5)
    unknown.scope.stop()
    expect(unknown.sent()).toEqual([['read', '{"episodeId":8,"pagesTurned":0,"seconds":5}']])
  })

  it('a span begins once and ends once', () => {
    let t = 0
    const span = readingSpan(() => t)
    span.begin()
    t = 4000
    span.begin() // already open: the start stays
    span.turned()
    t = 9600
    expect(span.end()).toEqual({ pagesTurned: 1, seconds: 10 })
    expect(span.end()).toBeNull()
    expect(span.open).toBe(false)
  })
})
