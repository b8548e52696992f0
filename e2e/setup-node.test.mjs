// The set-up on a machine whose own `node` is too old for the page build
// (Debian 12's nodejs is 18): scripts/ensure-node.sh installs a supported
// Node from the npm registry's `node` package into a project-local folder,
// and the page builds with it. A stand-in `node` that reports v18 comes first
// on PATH (it passes everything else to the real node, and records it).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildDir } from './lib/shell.mjs'

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..')

test('with node v18 first on PATH the set-up installs a supported Node and the page builds with it', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'pavoli-node-'))
  try {
    const standIn = join(tmp, 'bin')
    const log = join(tmp, 'old-node.log')
    execFileSync('mkdir', [standIn])
    writeFileSync(
      join(standIn, 'node'),
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\ncase "$1" in -v|--version) echo v18.19.0; exit 0;; esac\nexec '${process.execPath}' "$@"\n`,
    )
    chmodSync(join(standIn, 'node'), 0o755)
    const tools = join(tmp, 'tools')
    const env = { ...process.env, PATH: `${standIn}:${process.env.PATH}`, PAVOLI_TOOLS_DIR: tools }
    assert.equal(execFileSync('node', ['--version'], { env, encoding: 'utf8' }).trim(), 'v18.19.0')

    execFileSync('bash', [join(repo, 'scripts/ensure-node.sh')], { env, stdio: ['ignore', 'ignore', 'pipe'] })
    const inScripts = (cmd) =>
      execFileSync('bash', ['-c', `. '${join(repo, 'scripts/node-env.sh')}' && ${cmd}`], { env, encoding: 'utf8' }).trim()
    const version = inScripts('node --version')
    assert.match(version, /^v(20\.(19|[2-9]\d)|22\.(1[2-9]|[2-9]\d)|2[3-9]|[3-9]\d)\./)
    assert.equal(inScripts('command -v node'), join(tools, 'node_modules/.bin/node'))
    // A second run finds it and installs nothing.
    const again = execFileSync('bash', [join(repo, 'scripts/ensure-node.sh')], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
    assert.equal(again, '')

    // The page build, as the scripts run it.
    writeFileSync(log, '')
    const out = join(tmp, 'page')
    execFileSync('bash', ['-c', `. '${join(repo, 'scripts/node-env.sh')}' && npm run --silent build`], {
      cwd: repo,
      env: { ...env, PAVOLI_PAGE_OUT: out, PAVOLI_DEPLOYMENT_ENV: join(buildDir(), 'deployment.env'), PAVOLI_DEVELOPMENT: '0' },
      stdio: ['ignore', 'ignore', 'pipe'],
    })
    assert.ok(existsSync(join(out, 'index.html')))
    assert.equal(readFileSync(log, 'utf8'), '', 'the old node ran nothing of the build')
  } finally {
    rmSync(tmp, { recursive: true, force: true })
  }
})
