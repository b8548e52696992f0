// The release tool (run through scripts/release.sh): signs the client's
// packages with minisign, checks them, and publishes them into a family
// service's data folder, where the versions endpoint and the update feed
// offer them at once.
//
//   release.sh --version V --notes "…" [--mandatory] --key minisign.key --data DIR
//              [--base-url URL] [--pub minisign.pub] [--build DIR] [FILE …]
//
// Without files it builds the packages from the build folder (default build/)
// with scripts/package.sh. A file with a FILE.minisig beside it keeps that
// signature (no --key needed); the others are signed with --key. Before
// anything is published every package must verify against the public key the
// clients carry (--pub, else the key built into the .deb's client), its
// signature's trusted comment must name this version and its target, and the
// package itself must be this version of the right kind.
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { publicKeyLine, readSettings } from './stamp-release.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const ARCH = 'x86_64'

export const USAGE = `usage: release.sh --version V --notes "…" [--mandatory] --key minisign.key --data DIR
                  [--base-url URL] [--pub minisign.pub] [--build DIR] [FILE …]

Signs the client's packages with minisign, checks them and publishes them into
a family service's data folder (its versions endpoint and update feed offer
them at once).

  --version V      semantic version of this release
  --notes TEXT     release notes shown to parents
  --mandatory      clients must install it
  --key FILE       minisign secret key (not needed for FILE with FILE.minisig beside it)
  --data DIR       the family service's data folder, e.g. /var/lib/pavoli-family-service
  --base-url URL   the service address the clients download from
                   (default: PAVOLI_SERVICE_BASE_URL of the build's settings)
  --pub FILE       the public key the clients trust (default: the one in the .deb's client)
  --build DIR      build folder to package when no FILE is given (default: build/)
  -h, --help       this text
`

export function parseArgs(argv) {
  const o = { files: [], mandatory: false }
  const valued = { '--version': 'version', '--notes': 'notes', '--key': 'key', '--data': 'data', '--base-url': 'baseUrl', '--pub': 'pub', '--build': 'build' }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--mandatory') o.mandatory = true
    else if (valued[a]) {
      if (argv[i + 1] === undefined) throw new Error(`${a} needs a value`)
      o[valued[a]] = argv[++i]
    } else if (a.startsWith('--')) throw new Error(`unknown option ${a}`)
    else o.files.push(a)
  }
  if (!o.version || !/^\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]*)?$/.test(o.version)) throw new Error('--version must be a semantic version')
  if (!o.data) throw new Error('--data names the family service data folder to publish into')
  if (o.notes === undefined) o.notes = ''
  return o
}

/** The package kind of a file by its name: deb, rpm or appimage. */
export function kindOf(file) {
  if (file.endsWith('.deb')) return 'deb'
  if (file.endsWith('.rpm')) return 'rpm'
  if (/\.AppImage(\.tar\.gz)?$/.test(file)) return 'appimage'
  throw new Error(`${basename(file)}: not a .deb, .rpm or .AppImage`)
}

export const targetOf = (kind) => `linux-${ARCH}-${kind}`

export function trustedComment(version, target, file) {
  return `version:${version}\ttarget:${target}\tfile:${file}`
}

/** releases.json with the new entries; older entries of the same target and version are replaced. */
export function mergeReleases(text, entries) {
  let doc = { releases: [] }
  if (text) {
    doc = JSON.parse(text)
    if (!doc || !Array.isArray(doc.releases)) throw new Error('releases.json has no "releases" list')
  }
  const replaced = (e) => entries.some((n) => n.target === e.target && n.version === e.version)
  return { ...doc, releases: [...doc.releases.filter((e) => !replaced(e)), ...entries] }
}

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts })
const runBytes = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 })

function debVersion(version) {
  return version.replace('-', '~').replaceAll('+', '.')
}

// What the package itself says: its version and, for a .deb, the release
// settings of the client inside it.
function inspect(file, kind, version) {
  if (kind === 'deb') {
    const v = run('dpkg-deb', ['-f', file, 'Version']).trim()
    if (v !== debVersion(version)) throw new Error(`${basename(file)} is version ${v}, not ${version}`)
    const exe = runBytes('dpkg-deb', ['--fsys-tarfile', file])
    const dir = mkdtempSync(join(tmpdir(), 'pavoli-release-'))
    try {
      writeFileSync(join(dir, 'data.tar'), exe)
      const client = runBytes('tar', ['-xOf', join(dir, 'data.tar'), './usr/bin/pavoli-kids'])
      const s = readSettings(client)
      if (s.version !== version) throw new Error(`the client in ${basename(file)} reports version ${s.version}, not ${version}`)
      if (s.bundle !== 'deb') throw new Error(`the client in ${basename(file)} is built as "${s.bundle}", not as a deb package`)
      if (!s.pubkey) throw new Error(`the client in ${basename(file)} has no update public key, so it could never update again`)
      return { pubkey: s.pubkey }
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  }
  if (kind === 'rpm') {
    const v = run('rpm', ['-qp', '--qf', '%{VERSION}', file]).trim()
    if (v !== version.replaceAll('-', '~')) throw new Error(`${basename(file)} is version ${v}, not ${version}`)
  }
  return {}
}

// minisign's own check, then the trusted comment.
function verify(file, sigFile, pubkeyLine, version, target) {
  let out
  try {
    out = run('minisign', ['-V', '-P', pubkeyLine, '-m', file, '-x', sigFile])
  } catch (e) {
    throw new Error(`${basename(file)} does not verify with the clients' public key: ${(e.stderr || e.message).trim()}`)
  }
  const comment = /Trusted comment: (.*)/.exec(out)?.[1]
  const fields = Object.fromEntries((comment ?? '').split('\t').map((f) => [f.slice(0, f.indexOf(':')), f.slice(f.indexOf(':') + 1)]))
  if (fields.version !== version || fields.target !== target)
    throw new Error(`the signature of ${basename(file)} is for ${fields.version ?? '?'} ${fields.target ?? '?'}, not ${version} ${target}`)
}

function writeAtomically(path, data) {
  const tmp = `${path}.tmp-${process.pid}`
  writeFileSync(tmp, data, { mode: 0o644 })
  renameSync(tmp, path)
}

function settingsValue(file, key) {
  if (!existsSync(file)) return undefined
  const m = new RegExp(`^${key}=(.*)$`, 'm').exec(readFileSync(file, 'utf8'))
  return m?.[1]
}

export function main(argv) {
  const o = parseArgs(argv)
  const build = resolve(o.build ?? join(here, '..', 'build'))
  const baseUrl = (o.baseUrl ?? settingsValue(join(build, 'deployment.env'), 'PAVOLI_SERVICE_BASE_URL') ?? '').replace(/\/+$/, '')
  if (!/^https?:\/\//.test(baseUrl)) throw new Error('--base-url names the family service address the clients download from')
  const work = mkdtempSync(join(tmpdir(), 'pavoli-release-'))
  try {
    let files = o.files.map((f) => resolve(f))
    if (!files.length) {
      const out = run('bash', [join(here, 'package.sh'), '--build', build, '--out', join(work, 'packages'), '--version', o.version, '--kinds', 'deb rpm'], { stdio: ['ignore', 'pipe', 'inherit'] })
      files = out.split('\n').filter(Boolean)
    }
    const packages = files.map((file) => {
      if (!existsSync(file)) throw new Error(`${file} does not exist`)
      const kind = kindOf(file)
      return { file, kind, target: targetOf(kind), ...inspect(file, kind, o.version) }
    })
    const targets = packages.map((p) => p.target)
    if (new Set(targets).size !== targets.length) throw new Error('two packages of the same kind')

    // The key the clients trust.
    let pubkey = o.pub ? publicKeyLine(readFileSync(o.pub, 'utf8')) : packages.find((p) => p.pubkey)?.pubkey
    if (!pubkey) throw new Error('no public key: give --pub, or a .deb whose client carries one')
    for (const p of packages)
      if (p.pubkey && p.pubkey !== pubkey) throw new Error(`the client in ${basename(p.file)} trusts another update key`)

    for (const p of packages) {
      const own = `${p.file}.minisig`
      p.sig = join(work, `${basename(p.file)}.minisig`)
      if (existsSync(own)) copyFileSync(own, p.sig)
      else {
        if (!o.key) throw new Error(`${basename(p.file)} has no signature beside it and no --key was given`)
        // minisign asks for the key's password itself when it has one.
        execFileSync('minisign', ['-S', '-s', o.key, '-m', p.file, '-x', p.sig, '-t', trustedComment(o.version, p.target, basename(p.file))], { stdio: ['inherit', 'ignore', 'inherit'] })
      }
      verify(p.file, p.sig, pubkey, o.version, p.target)
    }

    // Publish: the packages first, then releases.json in one rename.
    const releasesDir = join(o.data, 'releases')
    mkdirSync(releasesDir, { recursive: true })
    const pubDate = new Date().toISOString().replace(/\.\d+Z$/, 'Z')
    const entries = packages.map((p) => {
      const name = basename(p.file)
      const tmp = join(releasesDir, `.${name}.tmp-${process.pid}`)
      copyFileSync(p.file, tmp)
      renameSync(tmp, join(releasesDir, name))
      return {
        target: p.target,
        version: o.version,
        notes: o.notes,
        mandatory: o.mandatory,
        pub_date: pubDate,
        url: `${baseUrl}/releases/${encodeURIComponent(name)}`,
        signature: readFileSync(p.sig).toString('base64'),
        // The shell refuses a download much larger than this.
        size: statSync(p.file).size,
      }
    })
    const jsonPath = join(o.data, 'releases.json')
    const merged = mergeReleases(existsSync(jsonPath) ? readFileSync(jsonPath, 'utf8') : '', entries)
    writeAtomically(jsonPath, JSON.stringify(merged, null, 2) + '\n')
    for (const e of entries) console.log(`published ${e.target} ${e.version}: ${e.url}`)
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.slice(2).some((a) => a === '--help' || a === '-h')) {
    process.stdout.write(USAGE)
    process.exit(0)
  }
  try {
    main(process.argv.slice(2))
  } catch (e) {
    console.error(`release: ${e.message}`)
    process.exit(1)
  }
}
