import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import SmartImage from './SmartImage.vue'
import { pictureShape, placeholderDataUrl, smartImageUrl } from './smartImageUrl.js'
import { serviceUrl } from '../api/transport.js'

const img = (wrapper) => wrapper.find('img')
const src = (wrapper) => img(wrapper).attributes('src')
const events = (wrapper) => Object.keys(wrapper.emitted()).filter((e) => e === 'load' || e === 'error')

describe('SmartImage URL rules', () => {
  it('names the shape of a picture', () => {
    const sizes = [[1280, 720], [300, 300], [480, 400], [400, 560], [0, 10], [undefined, 5]]
    expect(sizes.map(([w, h]) => pictureShape(w, h))).toEqual(['wide', 'square', 'square', 'tall', null, null])
  })

  it.each([
    [null, 0, null],
    ['', 1, null],
    ['https://cdn.example/a.jpg', 0, 'https://cdn.example/a.jpg'],
    ['https://cdn.example/a.jpg', 1, 'https://cdn.example/a.jpg?_r=1'],
    ['https://cdn.example/a.jpg?w=3', 1, 'https://cdn.example/a.jpg?w=3&_r=1'],
    ['/files/cover.png', 0, 'http://svc.test/files/cover.png'],
    ['/files/cover.png', 1, 'http://svc.test/files/cover.png?_r=1'],
  ])('%s after %i retries is %s', (source, retries, expected) => {
    expect(smartImageUrl(source, retries, (p) => 'http://svc.test' + p)).toBe(expected)
  })

  it('draws the placeholder as a 160x90 SVG data URL with the emoji', () => {
    const url = placeholderDataUrl('🎵', '#FFF3DC')
    expect(url.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true)
    const svg = decodeURIComponent(url.slice(url.indexOf(',') + 1))
    expect(svg).toContain('width="160" height="90"')
    expect(svg).toContain('fill="#FFF3DC"')
    expect(svg).toContain('font-size="40"')
    expect(svg).toContain('>🎵</text>')
  })
})

describe('SmartImage', () => {
  it('retries once and, when the retry loads, emits only "load"', async () => {
    const w = mount(SmartImage, { props: { src: '/covers/1.jpg' } })
    expect(src(w)).toBe(serviceUrl('/covers/1.jpg'))
    expect(img(w).attributes('loading')).toBe('lazy')
    await img(w).trigger('error')
    expect(src(w)).toBe(serviceUrl('/covers/1.jpg') + '?_r=1')
    expect(events(w)).toEqual([])
    await img(w).trigger('load')
    expect(events(w)).toEqual(['load'])
    expect(w.emitted('load')).toHaveLength(1)
    expect(img(w).classes()).toContain('smart-image--loaded')
  })

  it('after a failed retry shows the placeholder, emits "error" once, and its load emits nothing', async () => {
    const w = mount(SmartImage, { props: { src: 'https://cdn.example/x.jpg', icon: '📚' } })
    await img(w).trigger('error')
    await img(w).trigger('error')
    expect(src(w)).toBe(placeholderDataUrl('📚', '#FFFCF6'))
    await img(w).trigger('load') // the placeholder
    expect(events(w)).toEqual(['error'])
    expect(w.emitted('error')).toHaveLength(1)
  })

  it('with retry off shows the placeholder at the first error', async () => {
    const w = mount(SmartImage, { props: { src: 'https://cdn.example/x.jpg', retry: false, eager: true } })
    expect(img(w).attributes('loading')).toBe('eager')
    await img(w).trigger('error')
    expect(src(w)).toBe(placeholderDataUrl('🎬', '#FFFCF6'))
    expect(w.emitted('error')).toHaveLength(1)
  })

  it('with no src shows the placeholder and emits nothing', async () => {
    const w = mount(SmartImage)
    expect(src(w)).toBe(placeholderDataUrl('🎬', '#FFFCF6'))
    await img(w).trigger('load')
    expect(events(w)).toEqual([])
    expect(img(w).classes()).toContain('smart-image--loaded')
  })

  it('starts over from "loading" with no retry used when src changes after a failure', async () => {
    const w = mount(SmartImage, { props: { src: 'https://cdn.example/a.jpg' } })
    await img(w).trigger('error')
    await img(w).trigger('error')
    await w.setProps({ src: 'https://cdn.example/b.jpg' })
    expect(src(w)).toBe('https://cdn.example/b.jpg')
    expect(img(w).classes()).not.toContain('smart-image--loaded')
    await img(w).trigger('error') // the retry is available again
    expect(src(w)).toBe('https://cdn.example/b.jpg?_r=1')
    await img(w).trigger('load')
    expect(w.emitted('load')).toHaveLength(1)
  })
})
