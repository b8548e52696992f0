// Headless Chromium for page tests: Debian's chromium driven by playwright-core,
// and a small static file server on 127.0.0.1.
//
//   import { launchBrowser, serveDir, openPage, waitFor, screenshot, builtPageDir } from './lib/browser.mjs'
//
//   launchBrowser()                    -> playwright Browser. Debian's /usr/bin/chromium with the
//                                         project's headless flags; Playwright gives every launch a
//                                         fresh temporary profile directory. Close it with browser.close().
//   serveDir(root, options)            -> { origin, port, url(path), close() }. Serves the files under
//                                         `root` on an ephemeral loopback port. Options:
//                                           fallback: file served for unknown paths ('/index.html';
//                                                     null answers 404), like the shell's page scheme;
//                                           routes:   { '/path': string | Buffer | {body, type} } served
//                                                     before the files (handy for small harness pages);
//                                           policy:   'shell' to answer HTML the way the shell does:
//                                                     every __SHELL_STYLE_NONCE__ / __SHELL_SCRIPT_NONCE__
//                                                     gets a fresh nonce and a Content-Security-Policy
//                                                     header carries the built shell's own page policy
//                                                     (shippedPolicy) with those nonces and the hashes
//                                                     of the file's inline scripts (see shellLikePolicy);
//                                           policyExtra: { directive: 'more sources' } appended to it.
//   openPage(browser, url, options)    -> { page, context, errors, close() }. A new isolated context
//                                         (own storage) and page. Options: viewport {width, height}
//                                         (default 1280x800), reducedMotion 'reduce', initScript
//                                         (function or source run before any page script) with
//                                         initArg, waitUntil ('load'). `errors` collects page errors
//                                         and console errors (policy violations show up there).
//   waitFor(page, fn, arg, {timeout})  -> resolves with fn's first truthy value in the page;
//                                         polls with a bound (default 15 s), then throws.
//   screenshot(page, file, options)    -> writes a PNG (creating the folder); options go to
//                                         page.screenshot.
//   builtPageDir()                     -> $PAVOLI_BUILD_DIR/page when it holds index.html, else null.
//   shippedPolicy()                    -> the page policy of the built shell ({directive: 'sources'},
//                                         from `pavoli-kids-test --print-page-policy`), else null.
import { execFileSync } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, extname, join, normalize, resolve, sep } from 'node:path'
import { chromium } from 'playwright-core'

export const CHROMIUM_PATH = '/usr/bin/chromium'
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: [...CHROMIUM_ARGS, ...args] })
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ttf': 'font/ttf',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
  '.mp4': 'video/mp4',
  '.mp3': 'audio/mpeg',
  '.pdf': 'application/pdf',
}

// Without a built shell: a policy of the same form for pages served by tests alone.
const FALLBACK_POLICY = {
  'default-src': "'self'",
  'script-src': "'self' 'unsafe-eval'",
  'worker-src': "'self' blob:",
  'style-src': "'self' 'unsafe-inline'",
  'img-src': "'self' data: blob:",
  'media-src': "'self' data: blob:",
  'font-src': "'self' data:",
  'connect-src': "'self' blob:",
}

let shipped
export function shippedPolicy() {
  if (shipped !== undefined) return shipped
  shipped = null
  const binary = process.env.PAVOLI_BUILD_DIR && join(process.env.PAVOLI_BUILD_DIR, 'pavoli-kids-test')
  if (!binary || !existsSync(binary)) return shipped
  const text = execFileSync(binary, ['--print-page-policy'], { encoding: 'utf8', timeout: 30000 }).trim()
  shipped = {}
  for (const directive of text.split(';')) {
    const [name, ...sources] = directive.trim().split(/\s+/)
    if (name) shipped[name] = sources.join(' ')
  }
  return shipped
}

const INLINE_SCRIPT = /<script\b(?![^>]*\bsrc\s*=)[^>]*>([\s\S]*?)<\/script>/gi

/**
 * Answers an HTML file the way the shell does: fresh nonces for the
 * placeholders and the shell's policy with them and the inline-script hashes.
 * @returns {{ html: string, csp: string, styleNonces: string[], scriptNonces: string[] }}
 */
export function shellLikePolicy(html, extra = {}) {
  const nonce = () => BigInt('0x' + randomBytes(8).toString('hex')).toString(10)
  const styleNonces = []
  const scriptNonces = []
  html = html
    .replace(/__SHELL_STYLE_NONCE__/g, () => {
      styleNonces.push(nonce())
      return styleNonces.at(-1)
    })
    .replace(/__SHELL_SCRIPT_NONCE__/g, () => {
      scriptNonces.push(nonce())
      return scriptNonces.at(-1)
    })
  const hashes = [...html.matchAll(INLINE_SCRIPT)].map(
    (m) => `'sha256-${createHash('sha256').update(m[1], 'utf8').digest('base64')}'`,
  )
  const directives = { ...(shippedPolicy() ?? FALLBACK_POLICY) }
  const add = (name, sources) => {
    if (!sources.length) return
    const list = [...(directives[name] ?? '').split(' ').filter(Boolean), ...sources]
    if (!list.includes("'self'")) list.push("'self'")
    directives[name] = list.join(' ')
  }
  add('script-src', [...scriptNonces.map((n) => `'nonce-${n}'`), ...hashes])
  add('style-src', styleNonces.map((n) => `'nonce-${n}'`))
  for (const [name, sources] of Object.entries(extra)) {
    directives[name] = directives[name] ? `${directives[name]} ${sources}` : sources
  }
  const csp = Object.entries(directives)
    .map(([name, sources]) => `${name} ${sources}`)
    .join('; ')
  return { html, csp, styleNonces, scriptNonces }
}

export function serveDir(root, { fallback = '/index.html', routes = {}, policy = null, policyExtra = {} } = {}) {
  const base = resolve(root)
  const fileFor = (pathname) => {
    const full = normalize(join(base, pathname))
    if (full !== base && !full.startsWith(base + sep)) return null
    return existsSync(full) && statSync(full).isFile() ? full : null
  }
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    let pathname
    try {
      pathname = decodeURIComponent(url.pathname)
    } catch {
      res.writeHead(400).end()
      return
    }
    let body
    let type
    const route = routes[pathname]
    if (route !== undefined) {
      body = typeof route === 'object' && !Buffer.isBuffer(route) ? route.body : route
      type = (typeof route === 'object' && !Buffer.isBuffer(route) && route.type) || TYPES[extname(pathname)] || TYPES['.html']
    } else {
      const file = fileFor(pathname) || fileFor(pathname + '.html') || (fallback && fileFor(fallback))
      if (!file) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found')
        return
      }
      body = readFileSync(file)
      type = TYPES[extname(file)] || 'application/octet-stream'
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' }
    if (policy === 'shell' && type.startsWith('text/html')) {
      const answer = shellLikePolicy(body.toString('utf8'), policyExtra)
      body = answer.html
      headers['Content-Security-Policy'] = answer.csp
    }
    res.writeHead(200, headers).end(body)
  })
  return new Promise((resolvePromise, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      const origin = `http://127.0.0.1:${port}`
      resolvePromise({
        origin,
        port,
        url: (path = '/') => origin + path,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections()
            server.close(() => done())
          }),
      })
    })
  })
}

export async function openPage(
  browser,
  url,
  { viewport = { width: 1280, height: 800 }, reducedMotion, initScript, initArg, waitUntil = 'load' } = {},
) {
  const context = await browser.newContext({ viewport, reducedMotion })
  if (initScript) await context.addInitScript(initScript, initArg)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (err) => errors.push(String(err)))
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text())
  })
  if (url) await page.goto(url, { waitUntil })
  return { page, context, errors, close: () => context.close() }
}

export async function waitFor(page, fn, arg, { timeout = 15000, interval = 50 } = {}) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: interval })
  return handle.jsonValue()
}

export async function screenshot(page, file, options = {}) {
  mkdirSync(dirname(file), { recursive: true })
  await page.screenshot({ path: file, ...options })
  return file
}

export function builtPageDir() {
  const dir = process.env.PAVOLI_BUILD_DIR && join(process.env.PAVOLI_BUILD_DIR, 'page')
  return dir && existsSync(join(dir, 'index.html')) ? dir : null
}
