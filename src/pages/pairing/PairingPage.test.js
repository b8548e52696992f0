import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'

const shell = vi.hoisted(() => ({ pair: null }))
vi.mock('vue-router', () => ({ useRouter: () => ({ back: vi.fn() }) }))
vi.mock('../../api/bridge.js', () => ({ IN_SHELL: false }))
vi.mock('../../api/connection.js', () => ({
  currentConnection: () => ({ needsPairing: true }),
  discoverServices: async () => [],
  pairWithService: (...args) => shell.pair(...args),
}))

const { default: PairingPage } = await import('./PairingPage.vue')

async function fill(w, address, code) {
  await w.find('[data-pairing-address]').setValue(address)
  await w.find('[data-pairing-code]').setValue(code)
  await w.find('[data-pairing-connect]').trigger('click')
  await flushPromises()
}

describe('PairingPage', () => {
  it('checks the form before asking the shell', async () => {
    shell.pair = vi.fn()
    const w = mount(PairingPage)
    expect(w.find('.pairing-back').exists()).toBe(false) // nowhere to go back to before pairing
    await fill(w, '', '123456')
    expect(w.find('[data-pairing-error]').text()).toBe('地址好像写错了，请照着家长中心「连接新设备」里的地址填～')
    await fill(w, 'https://192.168.1.5:8787', '12a45')
    expect(w.find('[data-pairing-error]').text()).toBe('配对码是六位数字哦～')
    expect(shell.pair).not.toHaveBeenCalled()
  })

  it("shows the shell's refusal in words, with the code in the console only", async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    shell.pair = vi.fn(async () => Promise.reject(new Error('PAIRING_CODE_EXPIRED')))
    const w = mount(PairingPage)
    await fill(w, ' https://192.168.1.5:8787 ', '123456')
    expect(shell.pair).toHaveBeenCalledWith(expect.objectContaining({ address: 'https://192.168.1.5:8787', code: '123456' }))
    expect(w.find('[data-pairing-error]').text()).toBe('配对码过期或者用完啦，请在家长中心重新生成一个～')
    expect(warn).toHaveBeenCalledWith('[pairing]', 'PAIRING_CODE_EXPIRED', 'PAIRING_CODE_EXPIRED')
    expect(w.find('[data-pairing-connect]').attributes('disabled')).toBeUndefined()
  })
})
