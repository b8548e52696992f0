import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { keyAction, failureMessage, greeting } from './passcodeKeys.js'
import { usePasscodeLogin } from './usePasscodeLogin.js'

describe('login keys', () => {
  it.each([
    ['7', false, { type: 'digit', digit: '7' }],
    ['0', true, { type: 'digit', digit: '0' }],
    ['Backspace', false, { type: 'delete' }],
    ['Escape', false, { type: 'clear' }],
    ['Enter', false, { type: 'submit' }],
    ['Enter', true, null], // the focused button activates itself
    [' ', true, null],
    [' ', false, null],
    ['a', false, null],
    ['F5', false, null],
    ['Tab', false, null],
  ])('%j (button focused: %s) → %j', (key, onButton, expected) => {
    expect(keyAction(key, onButton)).toEqual(expected)
  })

  it.each([
    [new Error('INVALID_PASSCODE'), '口令好像不对，再问问爸爸妈妈吧～'],
    [Object.assign(new Error('请求失败 (502)'), { status: 502 }), '家里的服务器有点累了，等一下再试试吧～'],
    [Object.assign(new Error('INVALID_SIGNATURE'), { status: 403, statusMessage: 'INVALID_SIGNATURE' }), '这台设备和家里的服务器还没配好对，请爸爸妈妈看看～'],
    [new TypeError('Failed to fetch'), '连不上家里的服务器啦，请爸爸妈妈看看～'],
    [undefined, '网络开小差了，等一下再试～'],
  ])('failure %#', (error, text) => {
    expect(failureMessage(error)).toBe(text)
  })

  it('greets by nickname or as 小朋友', () => {
    expect(greeting('乐乐')).toBe('欢迎回来，乐乐')
    expect(greeting('')).toBe('欢迎回来，小朋友')
  })
})

describe('usePasscodeLogin', () => {
  let scope, login, deps, verifyCalls, pending

  function setup(verifyImpl) {
    verifyCalls = []
    deps = {
      verify: vi.fn((code) => {
        verifyCalls.push(code)
        return verifyImpl(code)
      }),
      saveSession: vi.fn(),
      playSfx: vi.fn(),
      speak: vi.fn(),
      onSuccess: vi.fn(),
      keyTarget: window,
    }
    scope = effectScope()
    login = scope.run(() => usePasscodeLogin(deps))
  }

  const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }))
  const type = (digits) => [...digits].forEach(key)

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date'] })
  })
  afterEach(() => {
    scope?.stop()
    vi.useRealTimers()
    document.body.innerHTML = ''
  })

  it('takes eight digits at most; a digit clears the error, delete and clear keep it', async () => {
    setup(() => Promise.reject(new Error('INVALID_PASSCODE')))
    type('123456789')
    expect(login.passcode.value).toBe('12345678')
    key('Enter')
    await vi.waitFor(() => expect(login.error.value).toBe('口令好像不对，再问问爸爸妈妈吧～'))
    expect(login.passcode.value).toBe('12345678') // kept after a failure
    key('Backspace')
    expect(login.passcode.value).toBe('1234567')
    key('Escape')
    expect(login.passcode.value).toBe('')
    expect(login.error.value).not.toBe('')
    key('4')
    expect(login.error.value).toBe('')
  })

  it('rejects an empty passcode without a request', () => {
    setup(() => Promise.resolve({ token: 't', family: { id: 1 } }))
    login.submit()
    expect(deps.verify).not.toHaveBeenCalled()
    expect(login.error.value).toBe('先输入爸爸妈妈给你的数字口令吧～')
    expect(deps.playSfx).toHaveBeenCalledWith('oops')
  })

  it('leaves Enter and space on a focused button to that button', () => {
    setup(() => Promise.resolve({ token: 't', family: { id: 1 } }))
    const button = document.createElement('button')
    document.body.append(button)
    type('12')
    button.focus()
    key('Enter')
    key(' ')
    expect(deps.verify).not.toHaveBeenCalled()
    key('3') // digits still work with the focus on a button
    expect(login.passcode.value).toBe('123')
  })

  it('sends once while busy, then saves the session, cheers, greets and leaves', async () => {
    let resolve
    setup(() => new Promise((r) => (resolve = r)))
    type('2468')
    key('Enter')
    key('Enter')
    login.submit()
    expect(deps.verify).toHaveBeenCalledTimes(1)
    expect(verifyCalls).toEqual(['2468'])
    expect(login.busy.value).toBe(true)
    type('9') // keypad is locked while busy
    key('Backspace')
    expect(login.passcode.value).toBe('2468')
    resolve({ token: 'tok', family: { id: 3, nickname: '' } })
    await vi.waitFor(() => expect(deps.onSuccess).toHaveBeenCalled())
    expect(deps.saveSession).toHaveBeenCalledWith('tok', '', { id: 3, nickname: '' })
    expect(deps.playSfx).toHaveBeenCalledWith('cheer')
    expect(deps.speak).toHaveBeenCalledWith('欢迎回来，小朋友')
    expect(login.busy.value).toBe(false)
  })

  it('restarts the shake across a frame; it ends 500 ms after its own start', async () => {
    setup(() => Promise.reject(new Error('')))
    login.submit() // empty → shake 1
    expect(login.shaking.value).toBe(false)
    vi.advanceTimersToNextFrame()
    expect(login.shaking.value).toBe(true)
    vi.advanceTimersByTime(300)
    login.submit() // second failure, 300 ms into the first shake
    expect(login.shaking.value).toBe(false) // off for one frame
    vi.advanceTimersToNextFrame()
    expect(login.shaking.value).toBe(true)
    const restartedAt = Date.now()
    vi.advanceTimersByTime(499 - (Date.now() - restartedAt))
    expect(login.shaking.value).toBe(true) // the first shake's end was cancelled
    vi.advanceTimersByTime(1)
    expect(login.shaking.value).toBe(false)
    await nextTick()
  })

  it('removes its key listener and timers when the page goes', () => {
    setup(() => Promise.resolve({}))
    login.submit()
    scope.stop()
    key('5')
    expect(login.passcode.value).toBe('')
    expect(vi.getTimerCount()).toBe(0)
  })
})
