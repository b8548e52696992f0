import { describe, expect, it } from 'vitest'
import { GATE_MAX_WRONG, chineseNumeral, createParentsGate, gateLockMs, makeGateQuestion } from './parentsGate.js'

// A small seeded generator, so that a failing run can be repeated.
function seeded(seed) {
  let s = seed >>> 0
  return () => {
    s = (s + 0x6d2b79f5) >>> 0
    let t = s
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

function memoryStorage() {
  const m = new Map()
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) }
}

const NUMERALS = { 零: 0, 一: 1, 二: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 }
function readNumeral(text) {
  const [tens, ones] = text.includes('十') ? text.split('十') : ['', text]
  return (text.includes('十') ? (tens ? NUMERALS[tens] : 1) * 10 : 0) + (ones ? NUMERALS[ones] : 0)
}
// What a grown-up does: reads the question and works it out.
function solve(question) {
  const m = /^(\S+) (加|乘) (\S+) 等于多少？$/.exec(question)
  const a = readNumeral(m[1])
  const b = readNumeral(m[3])
  return m[2] === '加' ? a + b : a * b
}

describe('chineseNumeral', () => {
  it.each([
    [0, '零'], [7, '七'], [10, '十'], [12, '十二'], [20, '二十'], [45, '四十五'], [99, '九十九'],
  ])('%i is %s', (n, text) => expect(chineseNumeral(n)).toBe(text))

  it('refuses what it cannot write', () => {
    for (const n of [-1, 100, 1.5, NaN]) expect(() => chineseNumeral(n)).toThrow(RangeError)
  })
})

describe('makeGateQuestion', () => {
  it('asks in Chinese numerals only, with an answer of two digits', () => {
    const random = seeded(1)
    for (let i = 0; i < 500; i++) {
      const q = makeGateQuestion(random)
      expect(q.text).not.toMatch(/[0-9]/)
      expect(q.answer).toBeGreaterThanOrEqual(10)
      expect(q.answer).toBeLessThanOrEqual(99)
      expect(solve(q.text)).toBe(q.answer)
    }
  })
})

describe('createParentsGate', () => {
  it('lets a grown-up through with the two digits of the answer', () => {
    const gate = createParentsGate({ random: seeded(2) })
    const [a, b] = String(solve(gate.question))
    expect(gate.enter(a)).toBe('more')
    expect(gate.entered).toBe(a)
    expect(gate.enter(b)).toBe('pass')
  })

  it('takes back a digit, and ignores keys that are not digits', () => {
    const gate = createParentsGate({ random: seeded(3) })
    const answer = String(solve(gate.question))
    const wrongFirst = answer[0] === '9' ? '8' : '9'
    gate.enter(wrongFirst)
    gate.erase()
    expect(gate.enter('x')).toBe('more')
    expect(gate.enter(answer[0])).toBe('more')
    expect(gate.enter(answer[1])).toBe('pass')
  })

  it('asks a new question after a wrong answer and locks after three, longer each time, across reopening', () => {
    let t = 1_000_000
    const storage = memoryStorage()
    const options = { now: () => t, random: seeded(4), storage }
    let gate = createParentsGate(options)
    const wrongOnce = () => {
      const answer = solve(gate.question)
      const wrong = String(answer === 10 ? 11 : 10)
      return [gate.enter(wrong[0]), gate.enter(wrong[1])][1]
    }
    for (let i = 1; i < GATE_MAX_WRONG; i++) expect(wrongOnce()).toBe('wrong')
    expect(wrongOnce()).toBe('locked')
    expect(gate.lockedMs()).toBe(gateLockMs(1))

    // Closing and opening the gate again does not lift the lock; even the right answer is refused.
    gate = createParentsGate(options)
    expect(gate.lockedMs()).toBe(gateLockMs(1))
    expect(gate.enter(String(solve(gate.question))[0])).toBe('locked')

    t += gateLockMs(1)
    expect(gate.lockedMs()).toBe(0)
    for (let i = 1; i < GATE_MAX_WRONG; i++) wrongOnce()
    expect(wrongOnce()).toBe('locked')
    expect(gate.lockedMs()).toBe(gateLockMs(2))
    expect(gateLockMs(2)).toBe(2 * gateLockMs(1))
    expect(gateLockMs(50)).toBe(10 * 60_000)

    // A right answer clears the record.
    t += gateLockMs(2)
    const [a, b] = String(solve(gate.question))
    gate.enter(a)
    expect(gate.enter(b)).toBe('pass')
    expect(createParentsGate(options).lockedMs()).toBe(0)
  })

  it('keeps out a tap-happy child: random taps for ten minutes get through rarely', () => {
    // Each simulated child taps a random key (a digit, or the erase key)
    // twice a second for ten minutes; the keypad answers within the lock.
    const children = 400
    let through = 0
    for (let c = 0; c < children; c++) {
      const random = seeded(1000 + c)
      let t = 0
      const gate = createParentsGate({ now: () => t, random, storage: memoryStorage() })
      for (; t < 10 * 60_000; t += 500) {
        const key = Math.floor(random() * 11)
        if (key === 10) {
          gate.erase()
          continue
        }
        if (gate.enter(String(key)) === 'pass') {
          through++
          break
        }
      }
    }
    // With three tries per lock and locks of 1, 2, 4 minutes, a child gets
    // about nine guesses of one in a hundred: well under one in five.
    expect(through / children).toBeLessThan(0.15)
  })
})
