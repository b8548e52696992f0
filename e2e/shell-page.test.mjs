// The packed page as the real shell serves it: policy header, nonces, the
// inline head script, byte-exact assets, fallbacks and the local-file scheme.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { readFileSync, writeFileSync, mkdirSync, symlinkSync } from 'node:fs'
import { join } from 'node:path'
import { launchShell, buildDir, PAGE_ORIGIN, IDENTIFIER } from './lib/shell.mjs'

const pageDir = () => join(buildDir(), 'page')
const builtIndex = () => readFileSync(join(pageDir(), 'index.html'), 'utf8')
const sha256 = (bytes) => createHash('sha256').update(bytes).digest()

// Inline scripts of the built entry page: script elements without src.
function inlineScripts(html) {
  const out = []
  for (const m of html.replace(/<!--[\s\S]*?-->/g, '').matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(m[1])) out.push(m[2])
  }
  return out
}

// Reads a page URL from inside the page: status, headers and body text.
const fetchFromPage = `const r = await fetch(arguments[0]);
  return { status: r.status, csp: r.headers.get('content-security-policy'),
           type: r.headers.get('content-type'), acao: r.headers.get('access-control-allow-origin'),
           text: await r.text() }`

const styleNonces = (csp) => [...csp.match(/style-src [^;]*/)[0].matchAll(/'nonce-(\d+)'/g)].map((m) => m[1])

let shell
before(async () => {
  shell = await launchShell()
})
after(async () => {
  await shell?.close()
})

test('the entry page carries the policy header and its style nonce matches the served HTML', async () => {
  const r = await shell.evalAsync(fetchFromPage, `${PAGE_ORIGIN}/index.html`)
  assert.equal(r.status, 200)
  assert.match(r.type, /^text\/html/)
  assert.equal(r.acao, PAGE_ORIGIN)
  assert.ok(r.csp, 'no Content-Security-Policy header')
  assert.match(r.csp, /^default-src 'self'; script-src 'self' 'unsafe-eval'/)
  assert.doesNotMatch(r.csp, /script-src[^;]*'unsafe-inline'/)
  const nonces = styleNonces(r.csp)
  const placeholders = builtIndex().split('__SHELL_STYLE_NONCE__').length - 1
  assert.equal(nonces.length, placeholders)
  assert.ok(placeholders >= 1, 'the built entry page has no style nonce placeholder')
  const served = [...r.text.matchAll(/<style[^>]*\bnonce="([^"]*)"/g)].map((m) => m[1])
  assert.deepEqual(served, nonces)
  for (const n of nonces) assert.ok(/^\d{1,20}$/.test(n) && BigInt(n) < 2n ** 64n, n)
  assert.ok(!r.text.includes('__SHELL_'), 'a placeholder was left in the served page')
})

test('two loads get different nonces, and the live page has its own', async () => {
  const a = await shell.evalAsync(fetchFromPage, `${PAGE_ORIGIN}/`)
  const b = await shell.evalAsync(fetchFromPage, `${PAGE_ORIGIN}/`)
  assert.notDeepEqual(styleNonces(a.csp), styleNonces(b.csp))
  const live = await shell.eval(`return [...document.querySelectorAll('style')].map((s) => s.nonce).filter(Boolean)`)
  assert.equal(live.length, styleNonces(a.csp).length)
  for (const n of live) assert.match(n, /^\d{1,20}$/)
  assert.ok(!styleNonces(a.csp).includes(live[0]) && !styleNonces(b.csp).includes(live[0]))
  await shell.eval('location.reload()')
  await shell.waitFor(`return document.readyState === 'complete' &&
    [...document.querySelectorAll('style')].some((s) => s.nonce && s.nonce !== arguments[0])`, { args: [live[0]] })
})

test('the inline head script is allowed by its hash and runs; other inline scripts do not', async () => {
  const scripts = inlineScripts(builtIndex())
  const { csp } = await shell.evalAsync(fetchFromPage, `${PAGE_ORIGIN}/`)
  const scriptSrc = csp.match(/script-src [^;]*/)[0]
  for (const s of scripts) assert.ok(scriptSrc.includes(`'sha256-${sha256(s).toString('base64')}'`), 'inline hash missing')

  // The policy is enforced: an inline script the build did not hash is refused.
  const ran = await shell.evalAsync(`
    window.__injected = false
    const s = document.createElement('script')
    s.textContent = 'window.__injected = true'
    document.head.append(s)
    await new Promise((r) => setTimeout(r, 100))
    return window.__injected`)
  assert.equal(ran, false)

  // The television head script rewrites the viewport while the head is parsed
  // when the page query forces television mode; on a 1024-wide window nothing
  // else does.
  const tvScript = scripts.find((s) => s.includes('viewport'))
  if (!tvScript) return
  await shell.navigate(`${PAGE_ORIGIN}/index.html?tv=1#/login`)
  await shell.waitFor(`return document.readyState === 'complete'`)
  assert.equal(await shell.eval(`return document.documentElement.getAttribute('data-tv')`), '1')
  assert.equal(
    await shell.eval(`return document.querySelector('meta[name="viewport"]').getAttribute('content')`),
    'width=1280, user-scalable=no, viewport-fit=cover',
  )
  await shell.navigate(`${PAGE_ORIGIN}/index.html`)
  await shell.waitFor(`return document.readyState === 'complete'`)
})

test('the model shard and the font are served byte-identical', async () => {
  for (const [path, type] of [
    ['/models/tiny_face_detector_model-shard1', null],
    ['/models/tiny_face_detector_model-weights_manifest.json', 'application/json'],
    ['/fonts/ZCOOLKuaiLe-Regular.ttf', 'font/ttf'],
  ]) {
    const r = await shell.evalAsync(
      `const r = await fetch(arguments[0]);
       const bytes = await r.arrayBuffer();
       const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
       return { size: bytes.byteLength, type: r.headers.get('content-type'),
                hex: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') }`,
      path,
    )
    const file = readFileSync(join(pageDir(), path))
    assert.equal(r.size, file.length, path)
    assert.equal(r.hex, sha256(file).toString('hex'), path)
    if (type) assert.equal(r.type, type, path)
  }
})

test('unknown paths serve the entry page', async () => {
  const normalise = (html) => html.replace(/nonce="\d+"/g, 'nonce="__SHELL_STYLE_NONCE__"')
  for (const path of ['/no/such/file.js', '/login', '/collection/some-slug/', '/%E4%B8%AD%E6%96%87', '/..%2F..%2Fetc%2Fpasswd']) {
    const r = await shell.evalAsync(fetchFromPage, PAGE_ORIGIN + path)
    assert.equal(r.status, 200, path)
    assert.ok(r.csp, path)
    assert.equal(normalise(r.text), builtIndex(), path)
  }
})

test('the local-file scheme serves its scope and refuses everything else', async () => {
  const appData = join(shell.profile.dataHome, IDENTIFIER)
  const outside = join(shell.profile.root, 'outside')
  mkdirSync(appData, { recursive: true })
  mkdirSync(outside, { recursive: true })
  writeFileSync(join(appData, 'hello.txt'), 'hello from the scope')
  writeFileSync(join(outside, 'secret.txt'), 'secret')
  symlinkSync(join(outside, 'secret.txt'), join(appData, 'link-out'))
  const load = `try { const r = await fetch(arguments[0]); return { ok: true, text: await r.text() } }
                catch (e) { return { ok: false, error: String(e) } }`
  const base = 'pavoli-file://localhost'
  assert.deepEqual(await shell.evalAsync(load, base + join(appData, 'hello.txt')), {
    ok: true,
    text: 'hello from the scope',
  })
  for (const url of [
    base + join(outside, 'secret.txt'),
    base + join(appData, 'link-out'),
    base + appData + '/../../outside/secret.txt',
    base + appData + '/%2e%2e/%2e%2e/outside/secret.txt',
    base + join(appData, 'missing.txt'),
    base + '/etc/passwd',
    base + join(shell.profile.cacheHome, IDENTIFIER, 'WebKitCache'),
  ]) {
    const r = await shell.evalAsync(load, url)
    assert.equal(r.ok, false, `${url} was served: ${r.text}`)
  }
})
