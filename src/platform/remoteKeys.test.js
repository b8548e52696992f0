import { describe, expect, it } from 'vitest'
import { remoteKeyClass, remoteKeyCode, remoteKeyLabel } from './remoteKeys.js'

// An event as the listeners see it: a real keyboard event, or one injected by
// a native wrapper (whose own key code may be 0, the code riding along).
function keyEvent({ key = '', keyCode = 0, injectedCode } = {}) {
  const event = new KeyboardEvent('keydown', { key, keyCode })
  if (injectedCode !== undefined) {
    Object.defineProperty(event, '__remoteSynthetic', { value: true })
    Object.defineProperty(event, '__remoteKeyCode', { value: injectedCode })
  }
  return event
}

describe('remote-control keys', () => {
  it.each([
    // name, event, class, label
    ['arrow by key value', { key: 'ArrowUp', keyCode: 38 }, 'up', 'ArrowUp'],
    ['old arrow names', { key: 'Down' }, 'down', 'Down'],
    ['arrow by key code alone', { keyCode: 37 }, 'left', 'code:37'],
    ['a listed key value beats its key code', { key: 'ArrowRight', keyCode: 37 }, 'right', 'ArrowRight'],
    ['Enter', { key: 'Enter', keyCode: 13 }, 'ok', 'Enter'],
    ['Select', { key: 'Select' }, 'ok', 'Select'],
    ['D-pad centre by code', { key: 'Unidentified', keyCode: 23 }, 'ok', 'Unidentified'],
    ['numpad-style OK codes', { keyCode: 66 }, 'ok', 'code:66'],
    ['OK code 100', { keyCode: 100 }, 'ok', 'code:100'],
    ['play/pause', { key: 'MediaPlayPause' }, 'playpause', 'MediaPlayPause'],
    ['play', { key: 'MediaPlay' }, 'playpause', 'MediaPlay'],
    ['pause by code', { keyCode: 179 }, 'playpause', 'code:179'],
    ['a letter', { key: 'a', keyCode: 65 }, null, 'a'],
    ['a digit', { key: '5', keyCode: 53 }, null, '5'],
    ['a back key', { key: 'GoBack', keyCode: 4 }, null, 'GoBack'],
    ['Escape', { key: 'Escape', keyCode: 27 }, null, 'Escape'],
    ['injected arrow', { key: 'ArrowDown', keyCode: 40, injectedCode: 40 }, 'down', 'ArrowDown(原生)'],
    ['injected, its own code 0: the carried code decides', { key: '', injectedCode: 39 }, 'right', 'code:39(原生)'],
    ['injected D-pad centre with no key value', { key: '', injectedCode: 23 }, 'ok', 'code:23(原生)'],
    ['injected unknown key', { key: 'Menu', injectedCode: 82 }, null, 'Menu(原生)'],
  ])('%s', (name, init, expectedClass, expectedLabel) => {
    const event = keyEvent(init)
    expect(remoteKeyClass(event)).toBe(expectedClass)
    expect(remoteKeyLabel(event)).toBe(expectedLabel)
  })

  it('the key code is the event’s own, else the injected one, else 0', () => {
    expect(remoteKeyCode(keyEvent({ keyCode: 38, injectedCode: 40 }))).toBe(38)
    expect(remoteKeyCode(keyEvent({ injectedCode: 40 }))).toBe(40)
    expect(remoteKeyCode(keyEvent({}))).toBe(0)
  })
})
