import { beforeEach, describe, expect, it, vi } from 'vitest'
import { MAX_BOOKS, readBookPage, saveBookPage } from './bookPositions.js'

const KEY = 'pavoli_book_pages'

beforeEach(() => {
  localStorage.clear()
  vi.restoreAllMocks()
})

describe('book positions', () => {
  it('reopens each book at its own page, page 1 when unknown', () => {
    saveBookPage(7, 4)
    saveBookPage(8, 2)
    saveBookPage(7, 5)
    expect([readBookPage(7), readBookPage('8'), readBookPage(9)]).toEqual([5, 2, 1])
  })

  it.each([
    ['not JSON', '{oops'],
    ['a list', '[1,2]'],
    ['a page that is no page', '{"7":{"page":0},"8":{"page":2.5}}'],
  ])('reads %s as page 1', (_, text) => {
    localStorage.setItem(KEY, text)
    expect([readBookPage(7), readBookPage(8)]).toEqual([1, 1])
    saveBookPage(9, 3)
    expect(readBookPage(9)).toBe(3)
  })

  it('keeps the books read most recently', () => {
    let t = 1000
    vi.spyOn(Date, 'now').mockImplementation(() => t++)
    for (let id = 1; id <= MAX_BOOKS + 2; id++) saveBookPage(id, 2)
    saveBookPage(3, 6) // read again: kept
    const kept = Object.keys(JSON.parse(localStorage.getItem(KEY)))
    expect(kept).toHaveLength(MAX_BOOKS)
    expect([readBookPage(1), readBookPage(2), readBookPage(3), readBookPage(4), readBookPage(5)]).toEqual([1, 1, 6, 2, 2])
  })

  it('swallows storage failures', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    expect(() => saveBookPage(1, 2)).not.toThrow()
  })
})
