// Installing and updating for real, as a family would: packages made by
// scripts/package.sh, a release published by scripts/release.sh into a
// running family service, and the installed shell updating itself through
// the real dpkg (we run as root; pkexec, zenity and sudo are recording
// stand-ins: pkexec reports "no authentication agent", sudo runs the
// installer). The packed client is the test variant, so WebDriver can drive
// the installed /usr/bin/pavoli-kids. The package is removed at the end.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, renameSync,
  rmSync, statSync, writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildDir, childPids, isAlive, launchShell, pollUntil, sleep } from './lib/shell.mjs'
import { startFamilyService } from './lib/family-service.mjs'

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const OLD = '0.1.50'
const NEW = '0.1.51'
const INSTALLED = '/usr/bin/pavoli-kids'

const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0
const tools = ['dpkg', 'apt-get', 'minisign', 'lintian', 'appstreamcli', 'desktop-file-validate', 'dpkg-shlibdeps']
const skip =
  process.getuid?.() !== 0 ? 'installing packages needs root' : tools.filter((t) => !have(t)).map((t) => `no ${t}`).join(', ') || false

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26, ...opts })
// [status, stdout + stderr] of a command that may fail.
function attempt(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts })
  return [r.status, `${r.stdout}${r.stderr}`]
}
const installedVersion = () => attempt('dpkg-query', ['-W', '-f', '${Version}', 'pavoli-kids'])[1].trim()
const stampShow = (file) => JSON.parse(run('node', [join(repo, 'scripts/stamp-release.mjs'), file, '--show']))

function packageClient(tmp, version, kinds = 'deb', shell = join(buildDir(), 'pavoli-kids-test')) {
  const out = join(tmp, `pkg-${version}-${kinds.replace(/ /g, '-')}-${shell.endsWith('-test') ? 'test' : 'prod'}`)
  const files = run('bash', [join(repo, 'scripts/package.sh'), '--build', buildDir(), '--shell', shell, '--version', version,
    '--kinds', kinds, '--pubkey-file', join(tmp, 'k.pub'), '--out', out])
  return files.split('\n').filter(Boolean)
}

function signWith(tmp, keyFile, file, comment) {
  const sig = join(tmp, `sig-${Math.random().toString(16).slice(2)}`)
  run('minisign', ['-S', '-s', keyFile, '-m', file, '-x', sig, '-t', comment])
  return readFileSync(sig).toString('base64')
}

const releaseComment = (version, file) => `version:${version}\ttarget:linux-x86_64-deb\tfile:${file}`

function writeReleases(dataDir, entries) {
  const tmp = join(dataDir, 'releases.json.tmp')
  writeFileSync(tmp, JSON.stringify({ releases: entries }))
  renameSync(tmp, join(dataDir, 'releases.json'))
}

// Recording stand-ins for the programs that give administrator rights.
function standIns(dir) {
  mkdirSync(dir, { recursive: true })
  const write = (name, body) => {
    writeFileSync(join(dir, name), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dir}/${name}.log'\n${body}\n`)
    chmodSync(join(dir, name), 0o755)
  }
  write('pkexec', 'exit 127') // present, but no authentication agent
  write('zenity', "printf 'kid-pass word\\n'")
  // Like sudo with a cached credential: it reads the password only when told
  // to forget the credential (-k); the installer inherits what is left.
  write('sudo', [
    'forget=0',
    'while [ "${1#-}" != "$1" ]; do [ "$1" = -k ] && forget=1; shift; done',
    `if [ $forget = 1 ]; then IFS= read -r password; printf '%s\\n' "$password" > '${dir}/sudo.stdin'; fi`,
    `exec "$@"`,
  ].join('\n'))
  return {
    env: { PATH: `${dir}:${process.env.PATH}` },
    log: (name) => (existsSync(join(dir, `${name}.log`)) ? readFileSync(join(dir, `${name}.log`), 'utf8') : null),
    stdin: () => readFileSync(join(dir, 'sudo.stdin'), 'utf8'),
    clear: () => {
      for (const f of readdirSync(dir)) if (/\.(log|stdin)$/.test(f)) rmSync(join(dir, f))
    },
  }
}

// Instances of `exe` other than `except`.
function instancesOf(exe, except) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === except) continue
    try {
      if (readlinkSync(`/proc/${name}/exe`) === exe && isAlive(Number(name))) out.push(Number(name))
    } catch {}
  }
  return out
}

function killAll(pids) {
  for (const pid of pids.flatMap((p) => [p, ...childPids(p)])) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {}
  }
}

// After "update now": 'ended' when the shell process ends (to relaunch), or
// 'failed' when the dialog's buttons come back instead.
function endOrButtonsBack(shell, pid) {
  return pollUntil(async () => {
    if (!isAlive(pid)) return 'ended'
    const back = await shell.eval(`return !!document.querySelector('.update-now')`).catch(() => false)
    return back ? 'failed' : false
  }, { timeoutMs: 180000, what: 'the update to finish' })
}

// Clicks "update now" and waits for the flow to come back to its buttons,
// having shown the progress area in between.
async function updateAndExpectRefusal(shell) {
  await shell.eval(`
    window.__sawProgress = false
    window.__observer?.disconnect()
    window.__observer = new MutationObserver(() => { if (document.querySelector('.update-progress')) window.__sawProgress = true })
    window.__observer.observe(document.body, { childList: true, subtree: true })
    document.querySelector('.update-now').click()
    return true`)
  await shell.waitFor(`return window.__sawProgress`, { timeoutMs: 30000 })
  await shell.waitFor(`return !!document.querySelector('.update-now') && !document.querySelector('.update-progress')`, {
    timeoutMs: 120000,
  })
}

describe('install and update from packages', { skip }, () => {
  let tmp, service, oldDeb, newDeb, rights, shellTmp
  const shellEnv = () => ({ ...rights.env, TMPDIR: shellTmp })
  const updateFiles = () => readdirSync(shellTmp).filter((f) => f.startsWith('pavoli-kids-update-'))

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'pavoli-install-'))
    for (const k of ['k', 'other']) run('minisign', ['-G', '-W', '-f', '-p', join(tmp, `${k}.pub`), '-s', join(tmp, `${k}.key`)])
    ;[oldDeb] = packageClient(tmp, OLD)
    ;[newDeb] = packageClient(tmp, NEW)
    rights = standIns(join(tmp, 'bin'))
    shellTmp = join(tmp, 'shell-tmp')
    mkdirSync(shellTmp)
    attempt('dpkg', ['--purge', 'pavoli-kids'])
    service = await startFamilyService({ demo: false })
  })

  after(async () => {
    attempt('dpkg', ['--purge', 'pavoli-kids'])
    await service?.stop()
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  test('the packages carry the binary, desktop entry, icons and metadata, and pass the checks', () => {
    const [clientDeb, serviceDeb] = packageClient(tmp, OLD, 'deb service', join(buildDir(), 'pavoli-kids'))
    const listing = run('dpkg-deb', ['-c', clientDeb])
    for (const path of [
      './usr/bin/pavoli-kids',
      './usr/share/applications/com.pavoli.kids.desktop',
      './usr/share/metainfo/com.pavoli.kids.metainfo.xml',
      ...[16, 32, 48, 128, 256].map((s) => `./usr/share/icons/hicolor/${s}x${s}/apps/com.pavoli.kids.png`),
    ])
      assert.ok(listing.includes(` ${path}\n`), `${path} in the .deb`)
    const depends = run('dpkg-deb', ['-f', clientDeb, 'Depends'])
    assert.match(depends, /libwebkit2gtk-4\.1-0/) // from dpkg-shlibdeps
    assert.match(depends, /gstreamer1\.0-plugins-good/)
    assert.match(run('dpkg-deb', ['-f', clientDeb, 'Recommends']), /speech-dispatcher/)

    const root = join(tmp, 'unpacked')
    run('dpkg-deb', ['-x', clientDeb, root])
    const desktop = join(root, 'usr/share/applications/com.pavoli.kids.desktop')
    run('desktop-file-validate', [desktop])
    assert.match(readFileSync(desktop, 'utf8'), /^Name=暖豆$/m)
    assert.match(readFileSync(desktop, 'utf8'), /^Categories=Education;AudioVideo;$/m)
    run('appstreamcli', ['validate', '--no-net', join(root, 'usr/share/metainfo/com.pavoli.kids.metainfo.xml')])
    const icon = run('identify', ['-format', '%w %h %[channels]', join(root, 'usr/share/icons/hicolor/48x48/apps/com.pavoli.kids.png')])
    assert.match(icon, /^48 48 srgba/)
    // The client knows what it was packed as, and the key it trusts.
    const keyLine = readFileSync(join(tmp, 'k.pub'), 'utf8').split('\n')[1].trim()
    assert.deepEqual(stampShow(join(root, 'usr/bin/pavoli-kids')), { version: OLD, bundle: 'deb', pubkey: keyLine })

    const serviceListing = run('dpkg-deb', ['-c', serviceDeb])
    for (const path of ['./usr/bin/pavoli-family-service', './lib/systemd/system/pavoli-family-service.service'])
      assert.ok(serviceListing.includes(` ${path}\n`), `${path} in the service .deb`)
    const unit = run('dpkg-deb', ['--fsys-tarfile', serviceDeb], { encoding: 'buffer' })
    writeFileSync(join(tmp, 'service.tar'), unit)
    const unitText = run('tar', ['-xOf', join(tmp, 'service.tar'), './lib/systemd/system/pavoli-family-service.service'])
    assert.match(unitText, /^User=pavoli-family$/m)
    assert.match(unitText, /^StateDirectory=pavoli-family-service$/m)
    assert.match(unitText, /--data \/var\/lib\/pavoli-family-service/)

    for (const deb of [clientDeb, serviceDeb]) {
      const [status, out] = attempt('lintian', ['--fail-on', 'error', deb])
      assert.equal(status, 0, out)
      assert.doesNotMatch(out, /^E: /m)
    }
    if (have('rpmbuild')) {
      const [rpm] = packageClient(tmp, OLD, 'rpm', join(buildDir(), 'pavoli-kids'))
      const files = run('rpm', ['-qpl', rpm])
      for (const path of ['/usr/bin/pavoli-kids', '/usr/share/applications/com.pavoli.kids.desktop', '/usr/share/metainfo/com.pavoli.kids.metainfo.xml'])
        assert.ok(files.includes(`${path}\n`), `${path} in the .rpm`)
    }
  })

  test('the release tool refuses a signature by another key and a package of another version', () => {
    const release = (args) => attempt('bash', [join(repo, 'scripts/release.sh'), '--data', service.dataDir, '--base-url', service.baseUrl, ...args])
    let [status, out] = release(['--version', NEW, '--key', join(tmp, 'other.key'), newDeb])
    assert.notEqual(status, 0)
    assert.match(out, /does not verify with the clients' public key/)
    ;[status, out] = release(['--version', '0.1.52', '--key', join(tmp, 'k.key'), newDeb])
    assert.notEqual(status, 0)
    assert.match(out, /is version 0\.1\.51, not 0\.1\.52/)
    // A package that does not match the signature beside it.
    const dir = join(tmp, 'tampered-release')
    mkdirSync(dir)
    const copy = join(dir, `pavoli-kids_${NEW}_amd64.deb`)
    copyFileSync(newDeb, copy)
    writeFileSync(`${copy}.minisig`, Buffer.from(signWith(tmp, join(tmp, 'k.key'), oldDeb, releaseComment(NEW, 'x')), 'base64'))
    ;[status, out] = release(['--version', NEW, copy])
    assert.notEqual(status, 0)
    assert.match(out, /does not verify/)
    assert.ok(!existsSync(join(service.dataDir, 'releases.json')), 'nothing published')
  })

  test('an installed client installs nothing from a tampered, foreign, mislabelled or cut-off package; download and install on their own', async () => {
    run('apt-get', ['install', '-y', '-qq', '--no-install-recommends', oldDeb], { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } })
    assert.equal(installedVersion(), OLD)
    assert.equal(run('sh', ['-c', 'command -v pavoli-kids']).trim(), INSTALLED)

    const releases = join(service.dataDir, 'releases')
    mkdirSync(releases, { recursive: true })
    const good = readFileSync(newDeb)
    const tampered = Buffer.from(good)
    tampered[Math.floor(tampered.length / 2)] ^= 0xff
    writeFileSync(join(releases, 'tampered.deb'), tampered)
    copyFileSync(newDeb, join(releases, 'new.deb'))
    // A server that announces the whole package and breaks off half-way.
    const cut = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': good.length })
      res.write(good.subarray(0, good.length >> 1), () => res.socket.destroy())
    })
    await new Promise((r) => cut.listen(0, '127.0.0.1', r))
    // A server that sends the package slowly, 64 KiB every 100 ms, until the client goes away.
    let slowBytesSent = 0
    const slow = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': good.length })
      const timer = setInterval(() => {
        if (slowBytesSent >= good.length) return clearInterval(timer)
        res.write(good.subarray(slowBytesSent, slowBytesSent + 65536))
        slowBytesSent += 65536
      }, 100)
      res.on('close', () => clearInterval(timer))
    })
    await new Promise((r) => slow.listen(0, '127.0.0.1', r))
    const entry = (url, signature) => ({ target: 'linux-x86_64-deb', version: NEW, notes: '坏礼物', url, signature })
    const k = join(tmp, 'k.key')
    const cases = [
      ['tampered package', entry(`${service.baseUrl}/releases/tampered.deb`, signWith(tmp, k, newDeb, releaseComment(NEW, 'new.deb')))],
      ['another key', entry(`${service.baseUrl}/releases/new.deb`, signWith(tmp, join(tmp, 'other.key'), newDeb, releaseComment(NEW, 'new.deb')))],
      ['comment naming another version', entry(`${service.baseUrl}/releases/new.deb`, signWith(tmp, k, newDeb, releaseComment('0.1.52', 'new.deb')))],
      ['download cut mid-body', entry(`http://127.0.0.1:${cut.address().port}/cut.deb`, signWith(tmp, k, newDeb, releaseComment(NEW, 'new.deb')))],
    ]
    writeReleases(service.dataDir, [cases[0][1]])
    const shell = await launchShell({ binary: INSTALLED, env: shellEnv() })
    try {
      await shell.waitFor(`return !!document.querySelector('.update-card')`, { timeoutMs: 60000 })
      assert.match(await shell.eval(`return document.querySelector('.update-versions').innerText`), new RegExp(`v${NEW} · 现在是 v${OLD}`))
      for (const [what, release] of cases) {
        writeReleases(service.dataDir, [release])
        rights.clear()
        await updateAndExpectRefusal(shell)
        assert.equal(installedVersion(), OLD, what)
        assert.equal(rights.log('pkexec'), null, `${what}: no installer ran`)
        assert.deepEqual(updateFiles(), [], `${what}: no temporary file left`)
        assert.ok(isAlive(shell.pid), what)
      }

      // updater.download on its own, cancelled by closing the update's handle part-way.
      writeReleases(service.dataDir, [entry(`http://127.0.0.1:${slow.address().port}/slow.deb`, cases[0][1].signature)])
      const cancelled = await shell.evalAsync(`
        const b = window.__SHELL_BRIDGE__
        const found = await b.invoke('updater.check', {})
        const messages = []
        let ended = false
        const id = b.registerCallback((m) => { if (m.end) ended = true; else messages.push(m.message) })
        const download = b.invoke('updater.download', { onEvent: '__CHANNEL__:' + id, rid: found.rid })
          .then(() => 'finished', (e) => 'failed: ' + e.message)
        for (let i = 0; i < 600 && !messages.some((m) => m.event === 'Progress'); i++) await new Promise((r) => setTimeout(r, 50))
        await b.invoke('resources.close', { rid: found.rid })
        const result = await download
        for (let i = 0; i < 50 && !ended; i++) await new Promise((r) => setTimeout(r, 100))
        b.unregisterCallback(id)
        return { result, events: [...new Set(messages.map((m) => m.event))], ended }`)
      assert.match(cancelled.result, /^failed: /)
      assert.deepEqual(cancelled.events, ['Started', 'Progress'])
      assert.equal(cancelled.ended, true)
      assert.ok(slowBytesSent < good.length, 'the download stopped part-way')

      // updater.download and updater.install on their own: the verified bytes
      // are a handle of their own, and install takes both handles.
      writeReleases(service.dataDir, [entry(`${service.baseUrl}/releases/new.deb`, signWith(tmp, k, newDeb, releaseComment(NEW, 'new.deb')))])
      rights.clear()
      const split = await shell.evalAsync(`
        const b = window.__SHELL_BRIDGE__
        const found = await b.invoke('updater.check', {})
        const bytesRid = await b.invoke('updater.download', { rid: found.rid })
        let wrongHandle = null
        try { await b.invoke('updater.install', { rid: found.rid, bytesRid: found.rid }) } catch (e) { wrongHandle = e.message }
        await b.invoke('updater.install', { rid: found.rid, bytesRid })
        let reused = null
        try { await b.invoke('updater.install', { rid: found.rid, bytesRid }) } catch (e) { reused = e.message }
        return { bytesRid, wrongHandle, reused }`)
      assert.ok(Number.isInteger(split.bytesRid))
      assert.match(split.wrongHandle, /no downloaded update with handle/)
      assert.match(split.reused, /no downloaded update with handle/) // install releases the bytes
      assert.equal(installedVersion(), NEW)
      assert.match(rights.log('sudo'), /^-k\n-S\ndpkg\n-i\n/)
    } finally {
      await shell.close()
      cut.close()
      slow.close()
      slow.closeAllConnections()
    }
    // Back to the old version for the next test.
    run('dpkg', ['-i', oldDeb])
    assert.equal(installedVersion(), OLD)
  })

  test('a release published with the tool updates the installed client, which comes back as the new version', async () => {
    rmSync(join(service.dataDir, 'releases.json'), { force: true })
    run('bash', [join(repo, 'scripts/release.sh'), '--version', NEW, '--notes', '新的星球', '--key', join(tmp, 'k.key'),
      '--data', service.dataDir, '--base-url', service.baseUrl, newDeb])
    const profile = mkdtempSync(join(tmpdir(), 'pavoli-install-profile-'))
    rights.clear()
    let shell = await launchShell({ binary: INSTALLED, env: shellEnv(), profile })
    const oldPid = shell.pid
    let fresh = []
    try {
      assert.equal(await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('app.version', {})`), OLD)
      await shell.waitFor(`return !!document.querySelector('.update-card')`, { timeoutMs: 60000 })
      assert.match(await shell.eval(`return document.querySelector('.update-notes').textContent`), /新的星球/)
      await shell.eval(`document.querySelector('.update-now').click(); return true`)
      // The old process ends and the installed file starts again.
      assert.equal(await endOrButtonsBack(shell, oldPid), 'ended')
      fresh = await pollUntil(() => {
        const found = instancesOf(INSTALLED, oldPid)
        return found.length ? found : null
      }, { timeoutMs: 30000, what: 'the relaunched shell' })
      assert.equal(installedVersion(), NEW)
      assert.equal(readlinkSync(`/proc/${fresh[0]}/exe`), INSTALLED) // not "… (deleted)"
      // pkexec had no agent, so the password went to sudo, which ran the real dpkg.
      assert.match(rights.log('pkexec'), new RegExp(`^dpkg\\n-i\\n${shellTmp}/pavoli-kids-update-\\w+/package\\.deb\\n$`))
      assert.match(rights.log('zenity'), /^--password\n/)
      assert.match(rights.log('sudo'), new RegExp(`^-k\\n-S\\ndpkg\\n-i\\n${shellTmp}/pavoli-kids-update-\\w+/package\\.deb\\n$`))
      assert.equal(rights.stdin(), 'kid-pass word\n')
      assert.deepEqual(updateFiles(), [])
    } finally {
      killAll(fresh)
      await shell.close()
    }
    // Driven again: the new version, and no second offer.
    shell = await launchShell({ binary: INSTALLED, env: shellEnv(), profile })
    try {
      assert.equal(await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('app.version', {})`), NEW)
      await sleep(6000)
      assert.equal(await shell.eval(`return !!document.querySelector('.update-card')`), false)
      assert.equal(await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('updater.check', {})`), null)
    } finally {
      await shell.close()
      rmSync(profile, { recursive: true, force: true })
    }
  })

  test('an AppImage build replaces $APPIMAGE in one step and relaunches the new file', async () => {
    const dir = join(tmp, 'appimage')
    mkdirSync(dir)
    const image = join(dir, 'Pavoli.AppImage')
    const stamp = (out, version) =>
      run('node', [join(repo, 'scripts/stamp-release.mjs'), join(buildDir(), 'pavoli-kids-test'), out, '--version', version,
        '--bundle', 'appimage', '--pubkey-file', join(tmp, 'k.pub')])
    stamp(image, OLD)
    chmodSync(image, 0o750)
    const next = join(tmp, `pavoli-kids-${NEW}-x86_64.AppImage`)
    stamp(next, NEW)
    rmSync(join(service.dataDir, 'releases.json'), { force: true })
    run('bash', [join(repo, 'scripts/release.sh'), '--version', NEW, '--key', join(tmp, 'k.key'), '--pub', join(tmp, 'k.pub'),
      '--data', service.dataDir, '--base-url', service.baseUrl, next])
    const inodeBefore = statSync(image).ino
    const shell = await launchShell({ binary: image, env: { ...shellEnv(), APPIMAGE: image } })
    const oldPid = shell.pid
    let fresh = []
    try {
      await shell.waitFor(`return !!document.querySelector('.update-card')`, { timeoutMs: 60000 })
      await shell.eval(`document.querySelector('.update-now').click(); return true`)
      assert.equal(await endOrButtonsBack(shell, oldPid), 'ended')
      fresh = await pollUntil(() => {
        const found = instancesOf(image, oldPid)
        return found.length ? found : null
      }, { timeoutMs: 30000, what: 'the relaunched AppImage' })
      assert.equal(stampShow(image).version, NEW)
      assert.notEqual(statSync(image).ino, inodeBefore) // a new file moved into place, not rewritten
      assert.equal(statSync(image).mode & 0o777, 0o750)
      assert.deepEqual(readdirSync(dir), ['Pavoli.AppImage'])
    } finally {
      killAll(fresh)
      await shell.close()
    }
  })
})
