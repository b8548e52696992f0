// A scratch profile whose speech-dispatcher writes its audio to a file, for
// tests that speak through the real shell.
//
//   import { speechCaptureProfile } from './lib/speech-capture.mjs'
//
//   const capture = speechCaptureProfile()            // scratch folder: HOME, XDG folders, runtime dir
//   const shell = await launchShell({ profile: capture.dir, env: capture.env })
//   ... speak ...
//   const audio = await capture.waitForAudio()        // {seconds, rms, peak} once the file has stopped growing
//   await shell.close(); await capture.dispose()      // ends the daemon this profile spawned, removes the folder
//
// The autospawned daemon inherits the shell's environment: HOME (whose .asoundrc
// makes ALSA's default device a raw file), XDG_CONFIG_HOME (whose speechd.conf
// selects ALSA output) and XDG_RUNTIME_DIR (its socket lives there, so it is
// never shared with another test's daemon). espeak-ng writes 22050 Hz 16-bit mono.
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pollUntil, sleep } from './shell.mjs'

export const CAPTURE_RATE = 22050

// Seconds of raw 16-bit mono audio and its amplitudes (full scale 1), as sox measures them.
export function soxStat(file, rate = CAPTURE_RATE) {
  const r = spawnSync('sox', ['-t', 'raw', '-r', String(rate), '-e', 'signed', '-b', '16', '-c', '1', file, '-n', 'stat'], {
    encoding: 'utf8',
  })
  const report = `${r.stdout}${r.stderr}`
  const value = (label) => Number(new RegExp(`${label}:\\s+([-0-9.e]+)`).exec(report)?.[1])
  return { seconds: value('Length \\(seconds\\)'), rms: value('RMS\\s+amplitude'), peak: value('Maximum amplitude'), report }
}

// Speech-dispatcher processes (the daemon and its output modules) whose
// environment holds exactly this variable assignment.
function speechProcessesWithEnv(assignment) {
  const pids = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue
    try {
      if (!readlinkSync(`/proc/${name}/exe`).includes('speech-dispatcher')) continue
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(assignment)) pids.push(Number(name))
    } catch {}
  }
  return pids
}

function signal(pids, sig) {
  for (const pid of pids) {
    try {
      process.kill(pid, sig)
    } catch {}
  }
}

export function speechCaptureProfile() {
  const dir = mkdtempSync(join(tmpdir(), 'pavoli-speech-'))
  const home = join(dir, 'home')
  const configHome = join(dir, 'config')
  const runtime = join(dir, 'run')
  const out = join(dir, 'speech.raw')
  mkdirSync(home, { recursive: true })
  mkdirSync(runtime, { recursive: true, mode: 0o700 })
  mkdirSync(join(configHome, 'speech-dispatcher'), { recursive: true })
  const conf = readFileSync('/etc/speech-dispatcher/speechd.conf', 'utf8') + '\nAudioOutputMethod "alsa"\n'
  writeFileSync(join(configHome, 'speech-dispatcher', 'speechd.conf'), conf)
  writeFileSync(join(home, '.asoundrc'), `pcm.!default { type file; slave.pcm "null"; file "${out}"; format "raw" }\n`)

  return {
    dir,
    out,
    runtime,
    env: { XDG_RUNTIME_DIR: runtime },

    // Waits until the captured file has audio and has stopped growing for a moment.
    async waitForAudio({ timeoutMs = 30000, quietMs = 1200 } = {}) {
      await pollUntil(() => existsSync(out) && statSync(out).size > 0, { timeoutMs, what: `audio in ${out}` })
      let size = -1
      let since = Date.now()
      await pollUntil(
        () => {
          const now = statSync(out).size
          if (now !== size) {
            size = now
            since = Date.now()
          }
          return Date.now() - since >= quietMs
        },
        { timeoutMs, intervalMs: 200, what: 'the captured audio to stop growing' },
      )
      return soxStat(out)
    },

    // Speech-dispatcher processes (daemon and output modules) started for this profile.
    daemons() {
      return speechProcessesWithEnv(`XDG_RUNTIME_DIR=${runtime}`)
    },

    // Ends the speech-dispatcher processes this profile's shell spawned (the daemon may
    // ignore SIGTERM) and removes the folder. Call it after the shell has closed.
    async dispose() {
      const pids = this.daemons()
      signal(pids, 'SIGTERM')
      await pollUntil(() => this.daemons().length === 0, { timeoutMs: 3000, what: 'speech-dispatcher to end' }).catch(() => {
        signal(this.daemons(), 'SIGKILL')
      })
      await pollUntil(() => this.daemons().length === 0, { timeoutMs: 5000, what: 'speech-dispatcher to die' }).catch(() => {})
      for (let i = 0; i < 50; i++) {
        try {
          rmSync(dir, { recursive: true, force: true })
          return
        } catch {
          await sleep(200)
        }
      }
    },
  }
}
