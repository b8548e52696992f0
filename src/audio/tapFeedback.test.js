import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeAudio } from './fakeAudio.testutil.js'

// Fresh modules per test: the effect context and the install flag live in them.
let installTapFeedback, loadSoundSetting, playSfx, setSoundEnabled, soundEnabled, warmAudio

function press(el, init = {}) {
  el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, ...init }))
}

let audio
let uninstall
let vibrate
beforeEach(async () => {
  vi.resetModules()
  ;({ installTapFeedback } = await import('./tapFeedback.js'))
  ;({ loadSoundSetting, playSfx, setSoundEnabled, soundEnabled, warmAudio } = await import('./sfx.js'))
  vi.useFakeTimers()
  audio = installFakeAudio()
  vibrate = vi.fn()
  navigator.vibrate = vibrate
  localStorage.clear()
  loadSoundSetting()
  uninstall = installTapFeedback()
  document.body.innerHTML = `
    <button id="plain" data-pop><span id="inner">好</span></button>
    <button id="cheer" data-pop data-sfx="cheer">耶</button>
    <button id="off" data-pop disabled>不行</button>
    <div id="unmarked">普通</div>`
})
afterEach(() => {
  uninstall()
  audio.restore()
  delete navigator.vibrate
  vi.useRealTimers()
})

describe('tap feedback', () => {
  it('jiggles, plays the marked sound and vibrates for a press inside a data-pop element', () => {
    const btn = document.getElementById('plain')
    press(document.getElementById('inner'))
    expect(btn.classList.contains('pop-anim')).toBe(true)
    expect(audio.frequencies()).toEqual([300, 190]) // "pop" when no data-sfx
    expect(vibrate).toHaveBeenCalledWith(8)

    document.getElementById('cheer').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    expect(audio.frequencies().slice(2)).toEqual([523.25, 659.25, 783.99])
  })

  it('removes the jiggle after 600 ms at the latest, or when its animation ends', () => {
    const btn = document.getElementById('plain')
    press(btn)
    vi.advanceTimersByTime(599)
    expect(btn.classList.contains('pop-anim')).toBe(true)
    vi.advanceTimersByTime(1)
    expect(btn.classList.contains('pop-anim')).toBe(false)

    press(btn)
    btn.dispatchEvent(new Event('animationend'))
    expect(btn.classList.contains('pop-anim')).toBe(false)
  })

  it('with the sound off still jiggles and vibrates but stays silent; switching on plays "tap"', () => {
    setSoundEnabled(false)
    expect(localStorage.getItem('pavoli_sound')).toBe('off')
    const btn = document.getElementById('cheer')
    press(btn)
    expect(btn.classList.contains('pop-anim')).toBe(true)
    expect(vibrate).toHaveBeenCalledWith(8)
    expect(audio.oscillators).toHaveLength(0)

    setSoundEnabled(true)
    expect(localStorage.getItem('pavoli_sound')).toBe('on')
    expect(audio.frequencies()).toEqual([820])
  })

  it('ignores a disabled button, unmarked elements, other keys and secondary buttons', () => {
    const off = document.getElementById('off')
    press(off)
    off.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }))
    press(document.getElementById('unmarked'))
    press(document.getElementById('plain'), { button: 2 })
    document.getElementById('plain').dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))
    expect(off.classList.contains('pop-anim')).toBe(false)
    expect(document.getElementById('plain').classList.contains('pop-anim')).toBe(false)
    expect(audio.oscillators).toHaveLength(0)
    expect(vibrate).not.toHaveBeenCalled()
  })

  it('unlocks audio with one silent frame on the first press only, and installs once', () => {
    expect(installTapFeedback()).toBeTypeOf('function') // second install is a no-op
    press(document.getElementById('unmarked'))
    press(document.getElementById('unmarked'))
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'x' }))
    expect(audio.buffers).toEqual([{ channels: 1, length: 1, rate: 22050 }])
  })
})

describe('sound switch and effects', () => {
  it.each([
    ['off', false],
    ['on', true],
    [null, true],
  ])('stored %s reads as %s', (stored, expected) => {
    if (stored) localStorage.setItem('pavoli_sound', stored)
    loadSoundSetting()
    expect(soundEnabled.value).toBe(expected)
  })

  it('warming sets up the output before any press, without resuming; the first press then only resumes and plays', () => {
    warmAudio()
    warmAudio()
    expect(audio.contexts).toHaveLength(1)
    const [ctx] = audio.contexts
    expect(ctx.state).toBe('suspended')
    expect(ctx.resumed).toBe(0)
    press(document.getElementById('plain'))
    expect(audio.contexts).toHaveLength(1)
    expect(ctx.resumed).toBe(1)
    expect(audio.oscillators.length).toBeGreaterThan(0)
    expect(audio.oscillators[0].output.output.output).toBe(ctx.destination) // tone -> envelope -> master -> output
  })

  it('warms nothing while the sound is off', () => {
    setSoundEnabled(false)
    warmAudio()
    expect(audio.contexts).toHaveLength(0)
  })

  it('reads a storage error as on', () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('The operation is insecure.', 'SecurityError')
    })
    soundEnabled.value = false
    loadSoundSetting()
    expect(soundEnabled.value).toBe(true)
  })

  it('plays the table with glides, a 0.012 s attack and a 0.85 master gain; unknown names are silent', () => {
    playSfx('boom')
    playSfx('constructor')
    expect(audio.oscillators).toHaveLength(0)
    playSfx('oops')
    const [a, b] = audio.oscillators
    expect(a.frequency.events).toEqual([
      ['set', 420, 0],
      ['exp', 360, 0.16],
    ])
    expect(b.frequency.events).toEqual([
      ['set', 320, 0.14],
      ['exp', 240, 0.14 + 0.2],
    ])
    expect(b.stopAt).toBeCloseTo(0.14 + 0.2 + 0.02)
    expect(a.output.gain.events).toEqual([
      ['set', 0.0001, 0],
      ['exp', 0.16, 0.012],
      ['exp', 0.0001, 0.16],
    ])
    const master = a.output.output
    expect(master.gain.value).toBe(0.85)
    expect(master.output).toBe(audio.contexts[0].destination)
  })
})
