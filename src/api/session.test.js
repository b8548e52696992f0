import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  FAMILY_KEY,
  NICKNAME_KEY,
  TOKEN_KEY,
  clearFamilySession,
  getFamilyNickname,
  getFamilyToken,
  getStoredFamily,
  hasFamilySession,
  saveFamilySession,
  storeFamily,
} from './session.js'

describe('family session', () => {
  beforeEach(() => localStorage.clear())
  afterEach(() => {
    vi.unstubAllGlobals()
    localStorage.clear()
  })

  it.each([
    ['{"id":7,"nickname":"小豆"}', { id: 7, nickname: '小豆' }],
    ['{"id":0}', { id: 0 }],
    ['{"id":"7"}', null],
    ['{"nickname":"x"}', null],
    ['[7]', null],
    ['null', null],
    ['7', null],
    ['undefined', null],
    ['{broken', null],
  ])('stored family %s reads as %j', (text, expected) => {
    localStorage.setItem(FAMILY_KEY, text)
    expect(getStoredFamily()).toEqual(expected)
  })

  it('reads no family when storage fails, but lets the token read fail', () => {
    localStorage.setItem(FAMILY_KEY, '{"id":1}')
    const failing = () => {
      throw new DOMException('denied', 'SecurityError')
    }
    vi.stubGlobal('localStorage', { getItem: failing, setItem: failing, removeItem: failing })
    expect(getStoredFamily()).toBeNull()
    expect(() => getFamilyToken()).toThrow('denied')
    expect(() => clearFamilySession()).toThrow('denied')
  })

  it('saves, reads and clears the whole session', () => {
    expect(hasFamilySession()).toBe(false)
    saveFamilySession('tok', '小豆家', { id: 3, dailyPlayMinutes: 30 })
    expect(hasFamilySession()).toBe(true)
    expect(getFamilyToken()).toBe('tok')
    expect(getFamilyNickname()).toBe('小豆家')
    expect(getStoredFamily()).toEqual({ id: 3, dailyPlayMinutes: 30 })

    storeFamily({ id: 3, dailyPlayMinutes: 10 })
    expect(getStoredFamily().dailyPlayMinutes).toBe(10)

    clearFamilySession()
    for (const key of [TOKEN_KEY, NICKNAME_KEY, FAMILY_KEY]) expect(localStorage.getItem(key)).toBeNull()
    expect(hasFamilySession()).toBe(false)
  })

  it('keeps the stored family when none is given, and stores "" for a missing nickname', () => {
    storeFamily({ id: 1 })
    saveFamilySession('t2', undefined)
    expect(getFamilyNickname()).toBe('')
    expect(getStoredFamily()).toEqual({ id: 1 })
  })

  it('an empty token is no session', () => {
    localStorage.setItem(TOKEN_KEY, '')
    expect(hasFamilySession()).toBe(false)
  })
})
