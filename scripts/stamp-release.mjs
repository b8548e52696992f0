#!/usr/bin/env node
// Rewrites the release settings block of a built shell executable (see
// shell/app/release_settings.h): its version, package kind and update public
// key. Fields not given keep their value.
//
//   node scripts/stamp-release.mjs IN OUT [--version V] [--bundle deb|rpm|appimage|none] [--pubkey-file FILE]
//   node scripts/stamp-release.mjs IN --show
import { chmodSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs'

const MARKER = Buffer.from('PAVOLI-RELEASE-SETTINGS-V1:')
const BLOCK_SIZE = 1024

export function findBlock(bytes) {
  const at = bytes.indexOf(MARKER)
  if (at < 0) throw new Error('no release settings block in this file')
  if (bytes.indexOf(MARKER, at + 1) >= 0) throw new Error('more than one release settings block in this file')
  return at
}

export function readSettings(bytes, at = findBlock(bytes)) {
  let end = bytes.indexOf(0, at)
  if (end < 0 || end > at + BLOCK_SIZE) end = at + BLOCK_SIZE
  const text = bytes.subarray(at + MARKER.length, end).toString('latin1')
  const out = {}
  for (const field of text.split(';')) {
    const eq = field.indexOf('=')
    if (eq > 0) out[field.slice(0, eq)] = field.slice(eq + 1)
  }
  return out
}

// The key line of a minisign public-key file (what `minisign -G` writes).
export function publicKeyLine(fileText) {
  const lines = fileText.split(/\r?\n/).map((l) => l.trim()).filter((l) => /^RW[A-Za-z0-9+/=]+$/.test(l))
  if (lines.length !== 1) throw new Error('not a minisign public-key file')
  return lines[0]
}

export function stamp(bytes, { version, bundle, pubkey }) {
  const at = findBlock(bytes)
  const s = readSettings(bytes, at)
  if (version !== undefined) {
    if (!/^\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]*)?$/.test(version)) throw new Error(`not a semantic version: ${version}`)
    s.version = version
  }
  if (bundle !== undefined) {
    if (!['deb', 'rpm', 'appimage', 'none', ''].includes(bundle)) throw new Error(`unknown package kind: ${bundle}`)
    s.bundle = bundle === 'none' ? '' : bundle
  }
  if (pubkey !== undefined) {
    if (!/^[A-Za-z0-9+/=]*$/.test(pubkey)) throw new Error('the public key is not Base64 text')
    s.pubkey = pubkey
  }
  const text = Buffer.from(`${MARKER}version=${s.version ?? ''};bundle=${s.bundle ?? ''};pubkey=${s.pubkey ?? ''};`, 'latin1')
  if (text.length >= BLOCK_SIZE) throw new Error('the release settings do not fit in their block')
  const out = Buffer.from(bytes)
  out.fill(0, at, at + BLOCK_SIZE)
  text.copy(out, at)
  return out
}

function main(argv) {
  const [input, ...rest] = argv
  if (!input) throw new Error('usage: stamp-release.mjs IN OUT [--version V] [--bundle KIND] [--pubkey-file FILE] | IN --show')
  const bytes = readFileSync(input)
  if (rest[0] === '--show') {
    console.log(JSON.stringify(readSettings(bytes)))
    return
  }
  const [output, ...opts] = rest
  const change = {}
  for (let i = 0; i < opts.length; i += 2) {
    const value = opts[i + 1]
    if (value === undefined) throw new Error(`${opts[i]} needs a value`)
    if (opts[i] === '--version') change.version = value
    else if (opts[i] === '--bundle') change.bundle = value
    else if (opts[i] === '--pubkey-file') change.pubkey = publicKeyLine(readFileSync(value, 'utf8'))
    else throw new Error(`unknown option ${opts[i]}`)
  }
  const tmp = `${output}.stamp-${process.pid}`
  writeFileSync(tmp, stamp(bytes, change))
  chmodSync(tmp, statSync(input).mode & 0o7777)
  renameSync(tmp, output)
}

if (import.meta.url === `file://${process.argv[1]}`) {
  try {
    main(process.argv.slice(2))
  } catch (e) {
    console.error(`stamp-release: ${e.message}`)
    process.exit(1)
  }
}
