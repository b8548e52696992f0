// Rules of the picture-book reader: page fitting, render sizes, progress and
// error texts, and the page-turn gestures. Plain functions, no PDF renderer.
import { errorCodeOf, friendlyMessage } from '../api/friendlyErrors.js'

export const CACHED_CANVASES = 6
export const MAX_PIXEL_RATIO = 2
export const WIDTH_BEFORE_FIT = 640
export const STAGE_MARGIN = 24
export const RESIZE_THRESHOLD = 4
export const DEAD_ZONE = 14
export const FULL_TURN_SHARE = 0.7
export const FULL_TURN_FALLBACK = 600
export const COMPLETE_AT = 0.25
export const FLING_SPEED = 0.55
export const JPEG_QUALITY = 0.9
export const DEFAULT_ASPECT = 1 / 1.414

export const NO_CONTENT = '这一本还没有内容哦'
export const LOCKED = '这本绘本上了锁，暂时打不开哦'
export const FAILED_PREFIX = '绘本加载失败了：'
export const FAILED_PLAIN = '绘本加载失败了，等一下再试试吧～'

/**
 * The page box for a stage of the given inner size: as wide as fits, else as
 * tall as fits, 12 px clear on each side, rounded down. Null when nothing
 * changes: no room, or a change under 4 px in both directions.
 * @param {{width: number, height: number}} stage
 * @param {number} aspect  width ÷ height of the page
 * @param {{width: number, height: number}} current  the page box now
 * @returns {{width: number, height: number} | null}
 */
export function fitPageBox(stage, aspect, current) {
  const availW = stage.width - STAGE_MARGIN
  const availH = stage.height - STAGE_MARGIN
  if (!(availW > 0) || !(availH > 0)) return null
  let width = availW
  let height = width / aspect
  if (height > availH) {
    height = availH
    width = height * aspect
  }
  width = Math.floor(width)
  height = Math.floor(height)
  if (Math.abs(width - current.width) < RESIZE_THRESHOLD && Math.abs(height - current.height) < RESIZE_THRESHOLD) {
    return null
  }
  return { width, height }
}

/** Scale at which a page of `pageWidth` (at scale 1) is drawn for the page box. */
export function renderScale(boxWidth, pageWidth, devicePixelRatio) {
  const cssWidth = boxWidth > 0 ? boxWidth : WIDTH_BEFORE_FIT
  return (cssWidth / pageWidth) * Math.min(devicePixelRatio || 1, MAX_PIXEL_RATIO)
}

/** Canvas size in device pixels for a scaled viewport: rounded down, at least 1 × 1. */
export function canvasSize(viewport) {
  return { width: Math.max(1, Math.floor(viewport.width)), height: Math.max(1, Math.floor(viewport.height)) }
}

/** Download progress 0–99, or null while the total is unknown. */
export function loadPercent(loaded, total) {
  if (!(total > 0)) return null
  return Math.min(99, Math.round((loaded / total) * 100))
}

/** The loading line: plain until some progress is known, then with the percentage. */
export function loadingText(percent) {
  return percent > 0 ? '正在把绘本搬过来… ' + percent + '%' : '正在翻开绘本…'
}

/** Width of the reading progress bar, in percent. */
export function progressWidth(currentPage, pageCount) {
  if (!(pageCount > 0)) return 4
  return Math.max(4, Math.round((currentPage / pageCount) * 100))
}

/** The text shown for a failed load. */
export function loadErrorMessage(error) {
  const name = error?.name ? String(error.name) : ''
  const message = error?.message ? String(error.message) : ''
  const detail = [name, message].filter(Boolean).join(': ')
  if (detail.includes('PasswordException') || detail.toLowerCase().includes('password')) return LOCKED
  // Our own sentences are shown; codes and the PDF engine's words go to the console.
  if (/[\u4e00-\u9fff]/.test(message) && !/[A-Za-z]{2,}/.test(message)) return FAILED_PREFIX + message
  if (detail) console.warn('[BookReader] 加载失败:', detail)
  if (errorCodeOf(error) || error?.status) return friendlyMessage(error, FAILED_PLAIN)
  return FAILED_PLAIN
}

/** Turn direction for a key, or null for keys the reader leaves alone. */
export function keyDirection(key) {
  if (key === 'ArrowRight' || key === 'ArrowDown' || key === 'PageDown') return 'next'
  if (key === 'ArrowLeft' || key === 'ArrowUp' || key === 'PageUp') return 'prev'
  return null
}

/** The page a turn in `dir` leads to, or null past either end. */
export function turnTarget(dir, currentPage, pageCount) {
  const target = dir === 'next' ? currentPage + 1 : currentPage - 1
  return target >= 1 && target <= pageCount ? target : null
}

/** A fresh drag tracker. */
export function newDrag() {
  return { on: false, x0: 0, y0: 0, lastX: 0, lastT: 0, vx: 0, preparing: false, dir: null }
}

/** Follows one pointer move: smooths the velocity when time has passed. Mutates `drag`. */
export function trackVelocity(drag, x, t) {
  const dt = t - drag.lastT
  if (dt > 0) {
    drag.vx = 0.6 * drag.vx + 0.4 * ((x - drag.lastX) / dt)
    drag.lastX = x
    drag.lastT = t
  }
}

/**
 * The direction a drag decides on, or null while it stays inside the dead
 * zone or goes more up or down than sideways. Leftward turns to the next page.
 */
export function dragDirection(dx, dy) {
  const ax = Math.abs(dx)
  if (ax < DEAD_ZONE || ax < Math.abs(dy)) return null
  return dx < 0 ? 'next' : 'prev'
}

/** Turn progress 0–1 for a drag of dx over a page box of `boxWidth`. */
export function turnProgress(dx, boxWidth) {
  const full = FULL_TURN_SHARE * (boxWidth > 0 ? boxWidth : FULL_TURN_FALLBACK)
  return Math.min(1, Math.max(0, Math.abs(dx) / full))
}

/** How a released turn ends: "complete" past a quarter or on a fling its way, else "cancel". */
export function releaseSettle(dir, p, vx) {
  const fling = dir === 'next' ? vx < -FLING_SPEED : vx > FLING_SPEED
  return p >= COMPLETE_AT || fling ? 'complete' : 'cancel'
}

/** The turning sheet's transform for a flip. */
export function sheetTransform(dir, p) {
  const deg = dir === 'next' ? -180 * p : 180 * p
  return `perspective(2000px) rotateY(${deg}deg)`
}
