// The link-click script and opener.openUrl: new-tab links go to the desktop's
// default handler (here a recording script registered in a scratch XDG config).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchShell, pollUntil, isAlive, sleep } from './lib/shell.mjs'
import { recordingDesktopHandler } from './bridge-support.mjs'

test('new-tab links open in the desktop handler; plain links do not', async () => {
  const profileDir = mkdtempSync(join(tmpdir(), 'pavoli-links-'))
  const opened = recordingDesktopHandler(profileDir, {
    name: 'recorder',
    mimeTypes: ['http', 'https', 'mailto', 'tel'].map((scheme) => `x-scheme-handler/${scheme}`),
    arg: '%u',
  })
  // The scratch XDG_DATA_HOME and XDG_CONFIG_HOME come before the system's folders.
  const shell = await launchShell({ profile: profileDir })
  try {
    // The router has settled on the login place before the page is changed.
    await shell.waitFor(`return location.hash.startsWith('#/login')`)
    const before = await shell.url()
    await shell.eval(`
      // A later page handler that keeps plain links from navigating the test page away.
      window.addEventListener('click', (e) => { if (e.target.dataset.keep) e.preventDefault() })
      const add = (id, attrs) => {
        const a = document.createElement('a')
        a.id = id
        a.textContent = id
        Object.entries(attrs).forEach(([k, v]) => a.setAttribute(k, v))
        document.body.appendChild(a)
        return a
      }
      add('blank', { href: 'https://example.com/blank?x=1', target: '_blank' })
      add('mail', { href: 'mailto:parent@example.com', target: '_blank' })
      add('plain', { href: 'https://example.com/plain', 'data-keep': '1' })
      add('ctrl', { href: 'https://example.com/ctrl', 'data-keep': '1' })
      add('script', { href: 'javascript:void(0)', target: '_blank' })
      add('cancelled', { href: 'https://example.com/cancelled', target: '_blank' }).addEventListener('click', (e) => e.preventDefault())
      const inner = document.createElement('span')
      inner.textContent = 'inner'
      add('nested', { href: 'https://example.com/nested', target: '_blank' }).appendChild(inner)
    `)
    await shell.eval(`document.getElementById('blank').click()`)
    await shell.eval(`document.getElementById('mail').click()`)
    await shell.eval(`document.getElementById('plain').click()`)
    await shell.eval(`document.getElementById('ctrl').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }))`)
    await shell.eval(`document.getElementById('script').click()`)
    await shell.eval(`document.getElementById('cancelled').click()`)
    // The link is found on the composed path from an inner element.
    await shell.eval(`document.querySelector('#nested span').click()`)

    await pollUntil(() => opened().length >= 4, { timeoutMs: 20000, what: 'the handler to record four links' })
    await sleep(1000)
    assert.deepEqual(opened().sort(), [
      'https://example.com/blank?x=1',
      'https://example.com/ctrl',
      'https://example.com/nested',
      'mailto:parent@example.com',
    ])
    // The window stayed, on the same page.
    assert.ok(isAlive(shell.pid))
    assert.equal(await shell.url(), before)

    // Direct calls: outside the scope nothing opens.
    const refused = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      const settle = (p) => p.then(() => 'opened', (e) => e.message)
      return [await settle(b.invoke('opener.openUrl', { url: 'file:///etc/passwd' })),
              await settle(b.invoke('opener.openUrl', { url: 'https://example.com/with', with: 'firefox' })),
              await settle(b.invoke('opener.openUrl', { url: 'tel:+861234' }))]`)
    assert.deepEqual(refused, [
      'url not allowed by the opener\'s scope: file:///etc/passwd',
      'invalid argument `with`: opening with a chosen program is not supported',
      'opened',
    ])
    await pollUntil(() => opened().includes('tel:+861234'), { timeoutMs: 20000, what: 'the tel: link' })
    assert.ok(!opened().some((u) => u.startsWith('file:')))
  } finally {
    await shell.close()
    rmSync(profileDir, { recursive: true, force: true })
  }
})
