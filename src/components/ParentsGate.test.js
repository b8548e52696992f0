import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import ParentsGate from './ParentsGate.vue'

function memoryStorage() {
  const m = new Map()
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) }
}

// random() = 0 always asks "十一 加 十一", answered 22.
const fixed = () => ({ random: () => 0, storage: memoryStorage() })

describe('ParentsGate', () => {
  let wrapper
  afterEach(() => {
    wrapper?.unmount()
    vi.useRealTimers()
  })

  it('shows a question in words, and emits "pass" for the right digits', async () => {
    wrapper = mount(ParentsGate, { props: { options: fixed() }, attachTo: document.body })
    expect(wrapper.find('[data-gate-question]').text()).toBe('十一 加 十一 等于多少？')
    expect(wrapper.find('.parents-gate').attributes()).toHaveProperty('data-tv-layer')
    expect(wrapper.find('[data-gate-key="1"]').attributes()).toHaveProperty('data-tv-start')
    await wrapper.find('[data-gate-key="2"]').trigger('click')
    expect(wrapper.findAll('.parents-gate__slot').map((s) => s.text())).toEqual(['2', ''])
    await wrapper.find('[data-gate-key="2"]').trigger('click')
    expect(wrapper.emitted('pass')).toHaveLength(1)
  })

  it('says "wrong" in words, then locks with a countdown, and its timer goes with it', async () => {
    vi.useFakeTimers()
    wrapper = mount(ParentsGate, { props: { options: { ...fixed(), now: () => Date.now() } } })
    for (let i = 0; i < 2; i++) {
      await wrapper.find('[data-gate-key="9"]').trigger('click')
      await wrapper.find('[data-gate-key="9"]').trigger('click')
    }
    expect(wrapper.find('.parents-gate__hint').text()).toBe('不对哦，换一道题再试试')
    await wrapper.find('[data-gate-key="9"]').trigger('click')
    await wrapper.find('[data-gate-key="9"]').trigger('click')
    expect(wrapper.text()).toContain('答错好几次啦，请 60 秒后再试～')
    expect(wrapper.find('[data-gate-key="1"]').exists()).toBe(false)
    expect(wrapper.emitted('pass')).toBeUndefined()
    expect(vi.getTimerCount()).toBe(1)
    wrapper.unmount()
    wrapper = null
    expect(vi.getTimerCount()).toBe(0)
  })

  it('answers digit keys from a keyboard and cancels with Escape, the cancel button or the backdrop', async () => {
    wrapper = mount(ParentsGate, { props: { options: fixed() } })
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '2' }))
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '2' }))
    expect(wrapper.emitted('pass')).toHaveLength(1)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await wrapper.find('[data-gate-cancel]').trigger('click')
    await wrapper.find('.parents-gate').trigger('click')
    expect(wrapper.emitted('cancel')).toHaveLength(3)
  })
})
