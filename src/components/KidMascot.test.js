import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import KidMascot from './KidMascot.vue'

const parts = (w) => ({
  openEyes: w.find('.kid-mascot__eyes--open').exists(),
  closedEyes: w.findAll('.kid-mascot__eyes--closed path').length,
  openMouth: w.find('.kid-mascot__mouth--open').exists(),
  smallMouth: w.find('.kid-mascot__mouth--small').exists(),
  cheek: w.find('.kid-mascot__cheek').attributes('opacity'),
  bubbles: w.findAll('.kid-mascot__bubbles circle').length,
  arm: w.find('.kid-mascot__arm').exists(),
})

describe('KidMascot', () => {
  it('draws the sleepy mood with closed eyes, a small mouth, a faded cheek and bubbles', () => {
    expect(parts(mount(KidMascot, { props: { mood: 'sleepy' } }))).toEqual({
      openEyes: false,
      closedEyes: 2,
      openMouth: false,
      smallMouth: true,
      cheek: '0.4',
      bubbles: 3,
      arm: false,
    })
  })

  it.each([
    ['happy', false],
    ['wave', true],
    ['grumpy', false], // unknown moods look happy
  ])('draws %s awake (waving arm: %s)', (mood, arm) => {
    expect(parts(mount(KidMascot, { props: { mood } }))).toEqual({
      openEyes: true,
      closedEyes: 0,
      openMouth: true,
      smallMouth: false,
      cheek: '1',
      bubbles: 0,
      arm,
    })
  })

  it('is a labelled picture of its size with its own shadow filter', () => {
    const a = mount(KidMascot, { props: { size: 96, float: false } })
    const b = mount(KidMascot, { props: { label: '小豆' } })
    const svg = a.find('svg')
    expect(svg.attributes()).toMatchObject({ role: 'img', 'aria-label': '豆豆', width: '96', height: '96', viewBox: '0 0 220 220' })
    expect(svg.classes()).not.toContain('kid-mascot--float')
    expect(b.find('svg').classes()).toContain('kid-mascot--float')
    expect(b.find('svg').attributes('aria-label')).toBe('小豆')
    const idA = a.find('filter').attributes('id')
    const idB = b.find('filter').attributes('id')
    expect(idA).not.toBe(idB)
    expect(a.find('.kid-mascot__shadow').attributes('filter')).toBe(`url(#${idA})`)
  })
})
