// The parents' gate: a question a small child cannot answer (a sum or a
// product written in Chinese numerals, answered by tapping its two digits),
// never the family passcode. Wrong answers in a row lock it for a while, longer
// each time, so that random taps do not get through.

export const GATE_ANSWER_DIGITS = 2
export const GATE_MAX_WRONG = 3
export const GATE_LOCK_MS = 60_000
export const GATE_MAX_LOCK_MS = 10 * 60_000
const LOCK_KEY = 'pavoli.parentsgate'

const DIGITS = ['零', '一', '二', '三', '四', '五', '六', '七', '八', '九']

/** 0–99 in Chinese numerals: 七, 十, 十二, 二十, 四十五. */
export function chineseNumeral(n) {
  if (!Number.isInteger(n) || n < 0 || n > 99) throw new RangeError(`not 0–99: ${n}`)
  if (n < 10) return DIGITS[n]
  const tens = Math.floor(n / 10)
  const ones = n % 10
  return `${tens === 1 ? '' : DIGITS[tens]}十${ones ? DIGITS[ones] : ''}`
}

const between = (random, lo, hi) => lo + Math.floor(random() * (hi - lo + 1))

/**
 * A question whose answer always has two digits (10–99), so that the number
 * of digits tells nothing.
 * @param {() => number} random  in [0, 1)
 * @returns {{text: string, answer: number}}
 */
export function makeGateQuestion(random = Math.random) {
  if (random() < 0.5) {
    const a = between(random, 11, 49)
    const b = between(random, 11, 49)
    return { text: `${chineseNumeral(a)} 加 ${chineseNumeral(b)} 等于多少？`, answer: a + b }
  }
  let a
  let b
  do {
    a = between(random, 3, 9)
    b = between(random, 3, 9)
  } while (a * b < 10)
  return { text: `${chineseNumeral(a)} 乘 ${chineseNumeral(b)} 等于多少？`, answer: a * b }
}

/** How long the n-th lock in a row lasts (n from 1): doubling, at most ten minutes. */
export function gateLockMs(n) {
  return Math.min(GATE_LOCK_MS * 2 ** Math.max(0, n - 1), GATE_MAX_LOCK_MS)
}

function readLock(storage) {
  try {
    const saved = JSON.parse(storage?.getItem(LOCK_KEY) || 'null')
    if (saved && Number.isFinite(saved.until) && Number.isInteger(saved.locks)) return saved
  } catch {
    // unreadable: no lock kept
  }
  return { until: 0, locks: 0 }
}

function writeLock(storage, lock) {
  try {
    storage?.setItem(LOCK_KEY, JSON.stringify(lock))
  } catch {
    // the lock then lasts for this page only
  }
}

/**
 * The gate's state: the question, the digits entered, the wrong answers and
 * the lock. The lock is kept in `storage` so that reopening the gate (or the
 * page) does not lift it.
 * @param {{now?: () => number, random?: () => number, storage?: Storage|null}} [options]
 */
export function createParentsGate({ now = Date.now, random = Math.random, storage = null } = {}) {
  let question = makeGateQuestion(random)
  let entered = ''
  let wrong = 0
  let lock = readLock(storage)

  const lockedMs = () => Math.max(0, lock.until - now())

  return {
    get question() {
      return question.text
    },
    get entered() {
      return entered
    },
    /** Milliseconds left of the lock, 0 when open. */
    lockedMs,
    /**
     * One digit tapped.
     * @returns {'more'|'pass'|'wrong'|'locked'}
     */
    enter(digit) {
      if (lockedMs() > 0) return 'locked'
      if (!/^[0-9]$/.test(String(digit))) return 'more'
      entered += String(digit)
      if (entered.length < GATE_ANSWER_DIGITS) return 'more'
      const right = Number(entered) === question.answer
      entered = ''
      if (right) {
        wrong = 0
        lock = { until: 0, locks: 0 }
        writeLock(storage, lock)
        return 'pass'
      }
      wrong += 1
      question = makeGateQuestion(random)
      if (wrong < GATE_MAX_WRONG) return 'wrong'
      wrong = 0
      lock = { until: now() + gateLockMs(lock.locks + 1), locks: lock.locks + 1 }
      writeLock(storage, lock)
      return 'locked'
    },
    /** Takes back the last digit entered. */
    erase() {
      entered = entered.slice(0, -1)
    },
  }
}
