// The distance guard's accuracy on real faces: every photograph of
// bench/accuracy/faces/ (fetch-faces.sh) becomes a grid of 320 × 240 camera
// pictures by a pinhole camera (see README.md), each read by the guard's own
// code (faceReading on face-api's tiny detector and tiny landmarks, wasm
// backend, as in the detection worker) and estimated by the guard's own
// estimator, uncalibrated and after one calibration at 50 cm.
//
//   bash bench/accuracy/fetch-faces.sh && node scripts/prepare-public.mjs
//   node --import ./bench/accuracy/node-hooks.mjs bench/accuracy/run.mjs [--quick]
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { faceReading, prepareFaceApi } from '../../src/eyecare/faceDetection.js'
import { checkReading, estimateDistance, focalPx, uncalibratedScale, BOX_PER_EYE } from '../../src/eyecare/distanceEstimate.js'
import { calibrate } from '../../src/eyecare/calibration.js'

const here = dirname(fileURLToPath(import.meta.url))
const root = join(here, '../..')
const MODELS = join(root, 'public/models')
const quick = process.argv.includes('--quick')

// Each photograph stands for a child with eyes this far apart (cm): the
// 3–6-year-olds' range (about 4.7–5.3 cm around the published 49.5–51 mm).
const FACES = [
  { file: 'astronaut.png', ipdCm: 4.7 },
  { file: 'julia.jpg', ipdCm: 4.95 },
  { file: 'helen-1.jpg', ipdCm: 5.1 },
  { file: 'helen-2.jpg', ipdCm: 5.3 },
]
const FOVS = [55, 65, 75, 90]
const DISTANCES = Array.from({ length: 11 }, (_, i) => 30 + 5 * i)
const ROLLS = quick ? [0] : [-4, 0, 4]
const CALIBRATION = { distanceCm: 50, rolls: [-3, -2, -1, 0, 0, 1, 2, 3] }
const W = 320
const H = 240
// where the eye midpoint sits in the picture (a child in front of the screen)
const EYES_AT = { x: 160, y: 105 }
const JPEG_Q = 6 // ffmpeg's mjpeg scale, about quality 75
const NOISE = 6

for (const f of FACES) {
  if (!existsSync(join(here, 'faces', f.file))) {
    console.error('missing bench/accuracy/faces/' + f.file + ': run bash bench/accuracy/fetch-faces.sh')
    process.exit(2)
  }
}
if (!existsSync(join(MODELS, 'face_landmark_68_tiny_model-shard1'))) {
  console.error('missing public/models: run node scripts/prepare-public.mjs')
  process.exit(2)
}

// face-api reads the weights with fetch; here they come from public/models.
const realFetch = globalThis.fetch
globalThis.fetch = async (url, ...rest) =>
  String(url).startsWith(MODELS) ? new Response(readFileSync(String(url))) : realFetch(url, ...rest)
const faceapi = await import('@vladmandic/face-api/dist/face-api.esm-nobundle.js')
await import('@tensorflow/tfjs-backend-wasm')
const backend = await prepareFaceApi(faceapi, MODELS)

const ffmpeg = (args, input) => execFileSync('ffmpeg', ['-loglevel', 'error', ...args], { input, maxBuffer: 64 << 20 })

async function read(rgb, width, height) {
  const t = faceapi.tf.tensor3d(rgb, [height, width, 3], 'int32')
  try {
    return await faceReading(faceapi, t)
  } finally {
    t.dispose()
  }
}

/** The photograph at its own size, its face's eye midpoint and eye-centre distance. */
async function reference(file) {
  const path = join(here, 'faces', file)
  const [width, height] = String(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', path]))
    .trim()
    .split(',')
    .map(Number)
  const rgb = ffmpeg(['-i', path, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'])
  const r = await read(rgb, width, height)
  if (!r?.eyes) throw new Error('no face with eyes in ' + file)
  const [a, b] = r.eyes
  return { path, width, height, cx: (a.x + b.x) / 2, cy: (a.y + b.y) / 2, eyePx: Math.hypot(a.x - b.x, a.y - b.y), box: r.box }
}

/**
 * The camera's picture of `face` (eyes `ipdCm` apart) at `distanceCm` with a horizontal
 * field of view `fov`, the head rolled `rollDeg`: 320 × 240, JPEG, noise with `seed`.
 */
function picture(ref, ipdCm, distanceCm, fov, rollDeg, seed) {
  const eyePx = (focalPx(fov, W) * ipdCm) / distanceCm // pinhole: the eyes' distance in the picture
  const s = eyePx / ref.eyePx // picture px per photograph px
  const side = Math.ceil(400 / s) // a square of the photograph that becomes 400 × 400
  const pad = side
  const x = Math.round(ref.cx + pad - (side * (EYES_AT.x + 40)) / 400)
  const y = Math.round(ref.cy + pad - (side * (EYES_AT.y + 80)) / 400)
  const filters = [
    `pad=iw+${2 * pad}:ih+${2 * pad}:${pad}:${pad}:gray`,
    `crop=${side}:${side}:${x}:${y}`,
    `rotate=${(rollDeg * Math.PI) / 180}:fillcolor=gray`,
    'scale=400:400:flags=area',
    `crop=${W}:${H}:40:80`,
    `noise=alls=${NOISE}:allf=t:all_seed=${seed}`,
  ].join(',')
  // rotation turns about the square's centre; the eyes sit at (EYES_AT.x + 40, EYES_AT.y + 80) of it
  const jpeg = ffmpeg(['-i', ref.path, '-vf', filters, '-frames:v', '1', '-q:v', String(JPEG_Q), '-f', 'image2pipe', '-c:v', 'mjpeg', '-'])
  return ffmpeg(['-f', 'image2pipe', '-c:v', 'mjpeg', '-i', '-', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], jpeg)
}

const pct = (values, p) => {
  if (!values.length) return NaN
  const s = [...values].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))]
}
const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : '–')

const points = []
const ratios = []
const calibrations = []
const started = Date.now()
let detections = 0
for (const face of FACES) {
  const ref = await reference(face.file)
  console.error(`${face.file}: eyes ${ref.eyePx.toFixed(1)} px apart, box ${ref.box.height.toFixed(1)} px (${(ref.box.height / ref.eyePx).toFixed(2)})`)
  for (const fov of FOVS) {
    const calReadings = []
    for (const [i, roll] of CALIBRATION.rolls.entries()) {
      calReadings.push(await read(picture(ref, face.ipdCm, CALIBRATION.distanceCm, fov, roll, 1000 + i), W, H))
      detections += 1
    }
    const cal = calibrate(calReadings, { distanceCm: CALIBRATION.distanceCm, who: 'child', at: '', deviceClass: 'pc' })
    calibrations.push({ face: face.file, fov, ok: cal.ok, reason: cal.reason })
    for (const d of DISTANCES) {
      for (const [i, roll] of ROLLS.entries()) {
        const reading = await read(picture(ref, face.ipdCm, d, fov, roll, d * 10 + i), W, H)
        detections += 1
        const check = checkReading(reading)
        if (check.boxPx && reading.eyes) {
          const [a, b] = reading.eyes
          ratios.push(reading.box.height / Math.hypot(a.x - b.x, a.y - b.y))
        }
        const un = estimateDistance(reading, null)
        const k = cal.ok ? cal.calibration : null
        const calEst = k ? estimateDistance(reading, k) : null
        // the cues alone, for the choice of how they combine
        const eyeOnly = check.eyePx ? { un: uncalibratedScale().eyeK / check.eyePx, cal: k ? k.eyeK / check.eyePx : null } : null
        const boxOnly = check.boxPx ? { un: uncalibratedScale().boxK / check.boxPx, cal: k ? k.boxK / check.boxPx : null } : null
        points.push({ face: face.file, fov, d, roll, face_: !!check.boxPx, why: check.why, un, cal: calEst, eyeOnly, boxOnly })
      }
    }
    console.error(`  ${fov}°: calibration ${cal.ok ? 'ok' : 'refused (' + cal.reason + ')'}`)
  }
}
const seconds = (Date.now() - started) / 1000

const err = (est, d) => (est - d) / d
function row(label, list) {
  const withFace = list.filter((p) => p.un)
  const unErr = withFace.map((p) => err(p.un.cm, p.d))
  const calList = list.filter((p) => p.cal)
  const calErr = calList.map((p) => Math.abs(err(p.cal.cm, p.d)) * 100)
  const atOrBelow = unErr.filter((e) => e <= 0.0005).length
  return `| ${label} | ${list.length} | ${withFace.length} | ${fmt(pct(unErr.map((e) => Math.abs(e) * 100), 50))} | ${fmt(pct(unErr.map((e) => Math.abs(e) * 100), 95))} | ${fmt((100 * atOrBelow) / Math.max(1, withFace.length))} | ${calList.length} | ${fmt(pct(calErr, 50))} | ${fmt(pct(calErr, 95))} |`
}

const lines = []
lines.push(`backend ${backend}; ${detections} readings in ${seconds.toFixed(0)} s; faces: ${FACES.map((f) => f.file + ' (' + f.ipdCm + ' cm)').join(', ')}; rolls ${ROLLS.join('/')}°`)
lines.push('')
lines.push('| field of view | grid points | with a face | uncalibrated median error % | p95 % | at or below true % | calibrated points | calibrated median error % | p95 % |')
lines.push('|---|---|---|---|---|---|---|---|---|')
for (const fov of FOVS) lines.push(row(fov + '°', points.filter((p) => p.fov === fov)))
lines.push(row('**all**', points))
lines.push('')
lines.push('Per face (all fields of view):')
lines.push('')
lines.push('| face | grid points | with a face | uncalibrated median error % | p95 % | at or below true % | calibrated points | calibrated median error % | p95 % |')
lines.push('|---|---|---|---|---|---|---|---|---|')
for (const f of FACES) lines.push(row(f.file, points.filter((p) => p.face === f.file)))
lines.push('')

// the cues: signed bias and spread after calibration, and what combining them would give
const cueStats = (name, pick) => {
  const e = points.map(pick).filter((v) => Number.isFinite(v)).map((v) => v * 100)
  const abs = e.map(Math.abs)
  return `| ${name} | ${e.length} | ${fmt(pct(e, 50))} | ${fmt(pct(abs, 50))} | ${fmt(pct(abs, 95))} |`
}
lines.push('The cues after calibration (signed median, then absolute median and p95, %):')
lines.push('')
lines.push('| cue | readings | signed median % | median % | p95 % |')
lines.push('|---|---|---|---|---|')
lines.push(cueStats('eyes only', (p) => (p.eyeOnly?.cal ? err(p.eyeOnly.cal, p.d) : NaN)))
lines.push(cueStats('box only', (p) => (p.boxOnly?.cal ? err(p.boxOnly.cal, p.d) : NaN)))
lines.push(cueStats('mean of both', (p) => (p.eyeOnly?.cal && p.boxOnly?.cal ? err((p.eyeOnly.cal + p.boxOnly.cal) / 2, p.d) : NaN)))
lines.push(cueStats('the shorter of both', (p) => (p.eyeOnly?.cal && p.boxOnly?.cal ? err(Math.min(p.eyeOnly.cal, p.boxOnly.cal), p.d) : NaN)))
lines.push(cueStats('the guard (eyes, else box)', (p) => (p.cal ? err(p.cal.cm, p.d) : NaN)))
lines.push('')
const whys = {}
for (const p of points) whys[p.why || 'eyes used'] = (whys[p.why || 'eyes used'] ?? 0) + 1
lines.push('Readings by outcome: ' + Object.entries(whys).map(([k, v]) => `${k} ${v}`).join(', ') + '.')
lines.push(`Box height / eye distance over ${ratios.length} readings: median ${fmt(pct(ratios, 50), 2)}, p5 ${fmt(pct(ratios, 5), 2)}, p95 ${fmt(pct(ratios, 95), 2)}, min ${fmt(pct(ratios, 0), 2)}, max ${fmt(pct(ratios, 100), 2)} (BOX_PER_EYE ${BOX_PER_EYE}).`)
const refused = calibrations.filter((c) => !c.ok)
lines.push(`Calibrations at 50 cm: ${calibrations.length - refused.length} of ${calibrations.length} taken` + (refused.length ? '; refused: ' + refused.map((c) => `${c.face} ${c.fov}° (${c.reason})`).join(', ') : '') + '.')
console.log(lines.join('\n'))
