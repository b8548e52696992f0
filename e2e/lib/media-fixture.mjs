// Real media for import tests, made with ffmpeg at test time, and a small PDF.
//
//   import { makeVideo, makeAudio, makePdf, ffprobeDuration } from './lib/media-fixture.mjs'
//
//   await makeVideo(file, { seconds, codec: 'h264' | 'vp8' | 'mpeg4', size: '160x120' })   // container from the extension
//   await makeAudio(file, { seconds, cover: pictureFile, tags: { title, album, track } }) // mp3 / flac / ogg / m4a from the extension
//   makePdf(file, pages)                                                           // a PDF with coloured pages
//   await ffprobeDuration(file)                                                    // seconds
import { execFile } from 'node:child_process'
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { promisify } from 'node:util'

const run = promisify(execFile)

export async function makeVideo(file, { seconds = 3, codec = 'h264', size = '160x120', rate = 15 } = {}) {
  const codecs = {
    h264: ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac'],
    vp8: ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '200k', '-c:a', 'libvorbis'],
    mpeg4: ['-c:v', 'mpeg4', '-q:v', '5', '-c:a', 'libmp3lame'], // quick to make, needs converting
  }
  const v = codecs[codec]
  await run('ffmpeg', ['-nostdin', '-y', '-v', 'error',
    '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=${rate}:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    ...v, '-shortest', 'file:' + file])
}

export async function makeAudio(file, { seconds = 3, cover, tags = {} } = {}) {
  const args = ['-nostdin', '-y', '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=523:duration=${seconds}`]
  if (cover) args.push('-i', cover, '-map', '0:a', '-map', '1:v', '-c:v', 'mjpeg', '-disposition:v', 'attached_pic')
  for (const [key, value] of Object.entries(tags)) args.push('-metadata', `${key}=${value}`)
  if (file.endsWith('.mp3')) args.push('-c:a', 'libmp3lame')
  args.push('file:' + file)
  await run('ffmpeg', args)
}

export async function makePicture(file, color = 'orange', size = '320x240') {
  await run('ffmpeg', ['-nostdin', '-y', '-v', 'error', '-f', 'lavfi', '-i', `color=c=${color}:size=${size}`, '-frames:v', '1', 'file:' + file])
}

// Width and height of a picture or video.
export async function pictureSize(file) {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', 'file:' + file])
  return stdout.trim().split(',').map(Number)
}

// A PDF with `pages` pages, each filled with another colour.
export function makePdf(file, pages = 2) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '']
  const kids = []
  for (let i = 0; i < pages; i++) {
    const page = objects.length + 1
    const content = `${(i * 0.3) % 1} 0.5 0.8 rg 20 20 160 260 re f`
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents ${page + 1} 0 R >>`)
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`)
    kids.push(`${page} 0 R`)
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages} >>`
  let out = '%PDF-1.4\n'
  const offsets = []
  objects.forEach((o, i) => {
    offsets.push(out.length)
    out += `${i + 1} 0 obj\n${o}\nendobj\n`
  })
  const xref = out.length
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`
  writeFileSync(file, out, 'latin1')
}

export async function ffprobeDuration(file) {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', 'file:' + file])
  return Number(stdout.trim())
}

// The kind of a picture from its first bytes: 'jpeg', 'png' or null.
export function pictureKind(bytes) {
  const b = Buffer.from(bytes)
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'jpeg'
  if (b.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return 'png'
  return null
}

// A few KB of VP8 in Matroska whose third frame comes 10 hours after the second:
// a converter that fills time gaps with copies works on it for hours.
export async function makeDurationBomb(file) {
  await run('ffmpeg', ['-nostdin', '-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30:duration=0.1',
    '-vf', "setpts='if(eq(N,2),36000/TB,N/(30*TB))'", '-frames:v', '3', '-fps_mode', 'passthrough',
    '-c:v', 'libvpx', '-b:v', '100k', 'file:' + file])
}

// A PDF of a few KB whose page draws a form that draws the form below it four
// times, 24 levels deep: a renderer would draw 4^24 squares.
export function makeNestedFormsPdf(file, depth = 24) {
  const objects = []
  const add = (o) => objects.push(o)
  const forms = []
  for (let i = 0; i <= depth; i++) {
    const body = i === 0 ? '0 0 1 rg 0 0 10 10 re f' : '/F Do /F Do /F Do /F Do'
    const res = i === 0 ? '' : ` /Resources << /XObject << /F ${forms[i - 1]} 0 R >> >>`
    forms.push(add(`<< /Type /XObject /Subtype /Form /BBox [0 0 200 300]${res} /Length ${body.length} >>\nstream\n${body}\nendstream`))
  }
  const content = add('<< /Length 5 >>\nstream\n/F Do\nendstream')
  const pages = objects.length + 2
  const page = add(`<< /Type /Page /Parent ${pages} 0 R /MediaBox [0 0 200 300] /Resources << /XObject << /F ${forms[depth]} 0 R >> >> /Contents ${content} 0 R >>`)
  add(`<< /Type /Pages /Kids [${page} 0 R] /Count 1 >>`)
  const catalog = add(`<< /Type /Catalog /Pages ${pages} 0 R >>`)
  let out = '%PDF-1.4\n'
  const offsets = []
  objects.forEach((o, i) => {
    offsets.push(out.length)
    out += `${i + 1} 0 obj\n${o}\nendobj\n`
  })
  const xref = out.length
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`
  writeFileSync(file, out, 'latin1')
}

// Processes whose command line names `path` (tools still working on a file).
export function processesOn(path) {
  const found = []
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ')
      if (cmd.includes(path)) found.push(`${pid}: ${cmd}`)
    } catch {}
  }
  return found
}
