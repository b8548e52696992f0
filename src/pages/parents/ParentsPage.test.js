import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'

const calls = vi.hoisted(() => ({ opened: true, routes: [], forgot: 0 }))
vi.mock('vue-router', () => ({ useRouter: () => ({ push: (r) => calls.routes.push(['push', r]), replace: (r) => calls.routes.push(['replace', r]) }) }))
vi.mock('../../api/index.js', () => ({
  clearFamilySession: vi.fn(),
  getStoredFamily: () => ({ id: 1, screenDistanceEnabled: 1 }),
  openServicePage: async () => calls.opened,
  reportActivity: vi.fn(),
  serviceUrl: (path) => 'https://192.168.1.5:8787' + path,
}))
vi.mock('../../api/connection.js', () => ({
  currentConnection: () => ({ paired: true, builtIn: false, baseUrl: 'https://192.168.1.5:8787', serviceName: '客厅' }),
  forgetPairing: async () => {
    calls.forgot++
  },
}))
vi.mock('../../platform/cameraCheck.js', () => ({ probeCamera: async () => 'none' }))

const { default: ParentsPage } = await import('./ParentsPage.vue')

describe('ParentsPage', () => {
  it('shows the pairing and says plainly that the distance guard is off without a camera', async () => {
    const w = mount(ParentsPage)
    await flushPromises()
    expect(w.find('[data-parents-pairing]').text()).toContain('客厅 · https://192.168.1.5:8787')
    expect(w.find('[data-parents-camera]').text()).toContain('这台设备上没有找到摄像头，护眼距离提醒不会工作。')
    w.unmount()
  })

  it('shows the parents page address as text and a QR code when no browser starts', async () => {
    calls.opened = false
    const w = mount(ParentsPage)
    await w.find('[data-parents-open]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-parents-qr]').exists()).toBe(true))
    expect(w.find('[data-parents-address]').text()).toContain('https://192.168.1.5:8787/admin/parent/families')
    expect(w.find('[data-parents-qr]').attributes('src')).toMatch(/^data:image\/svg\+xml/)
    w.unmount()
  })

  it('asks twice before unpairing, then forgets and goes to pairing', async () => {
    const w = mount(ParentsPage)
    await w.find('[data-parents-unpair]').trigger('click')
    expect(calls.forgot).toBe(0)
    expect(w.find('[data-parents-unpair]').text()).toBe('确定解除？再点一次')
    await w.find('[data-parents-unpair]').trigger('click')
    await flushPromises()
    expect(calls.forgot).toBe(1)
    expect(calls.routes.at(-1)).toEqual(['replace', { name: 'pairing' }])
    w.unmount()
  })
})
