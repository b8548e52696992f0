import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import TvDebugBadge from './TvDebugBadge.vue'

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  sessionStorage.clear()
  history.replaceState(null, '', '/')
})
afterEach(() => vi.useRealTimers())

const badgeText = (wrapper) => {
  const el = wrapper.find('.tv-debug-badge')
  return el.exists() ? el.element.textContent : null
}

describe('television debug badge', () => {
  it('shows with `debug` in the page query, without any unlock', async () => {
    history.replaceState(null, '', '/?debug=1#/login')
    const wrapper = mount(TvDebugBadge)
    await wrapper.vm.$nextTick()
    expect(badgeText(wrapper)).toMatch(/^ 🛠 电视模式 (开|关) · 原生按键桥 /)
    wrapper.unmount()
  })

  it('follows its switch only while the developer entries are unlocked, every 400 ms', async () => {
    localStorage.setItem('pavoli.tvdebug', '1')
    const wrapper = mount(TvDebugBadge)
    await wrapper.vm.$nextTick()
    expect(badgeText(wrapper)).toBeNull() // switch on, but locked
    sessionStorage.setItem('pavoli.devunlock', '1')
    await vi.advanceTimersByTimeAsync(399)
    expect(badgeText(wrapper)).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(badgeText(wrapper)).toContain('视口 ')
    localStorage.removeItem('pavoli.tvdebug')
    await vi.advanceTimersByTimeAsync(400)
    expect(badgeText(wrapper)).toBeNull()
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})
