import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import BackButton from './BackButton.vue'
import KidButton from './KidButton.vue'

describe('KidButton', () => {
  it('is a toy button with tap-feedback marks, its variant, size and edge', () => {
    const w = mount(KidButton, {
      props: { variant: 'sky', size: 'xl', block: true, sfx: 'cheer', edge: 9, type: 'submit' },
      slots: { icon: '<i class="ic">★</i>', default: '开始' },
    })
    const b = w.find('button')
    expect(b.classes()).toEqual(expect.arrayContaining(['toy', 'kid-button--sky', 'kid-button--xl', 'kid-button--block']))
    expect(b.attributes()).toMatchObject({ type: 'submit', 'data-pop': '', 'data-sfx': 'cheer' })
    expect(b.element.style.getPropertyValue('--toy-edge')).toBe('9px')
    expect(b.element.firstElementChild.className).toBe('ic') // icon before the label
    expect(b.text()).toBe('★开始')
  })

  it('defaults to a pink, md, "pop" button of type button, and can be disabled', () => {
    const b = mount(KidButton, { props: { disabled: true } }).find('button')
    expect(b.classes()).toEqual(expect.arrayContaining(['kid-button--pink', 'kid-button--md']))
    expect(b.attributes()).toMatchObject({ type: 'button', 'data-sfx': 'pop' })
    expect(b.element.disabled).toBe(true)
    expect(b.element.style.getPropertyValue('--toy-edge')).toBe('6px')
  })
})

describe('BackButton', () => {
  it('is named "返回", sounds "tap", starts TV focus and emits "back"', async () => {
    const w = mount(BackButton, { props: { variant: 'dark' } })
    const b = w.find('button')
    expect(b.attributes()).toMatchObject({ 'aria-label': '返回', 'data-sfx': 'tap', 'data-pop': '', 'data-tv-start': '' })
    expect(b.classes()).toEqual(expect.arrayContaining(['toy', 'back-button--dark']))
    expect(b.find('path').attributes('d')).toBe('M14.5 5.5 8 12l6.5 6.5')
    await b.trigger('click')
    expect(w.emitted('back')).toHaveLength(1)
  })
})
