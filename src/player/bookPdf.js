// The reader's use of PDF.js: the worker script, opening a document with
// download progress, and drawing a page into a canvas. Kept thin; the rules
// live in bookRules.js.
import { GlobalWorkerOptions, PDFWorker, getDocument } from 'pdfjs-dist'
import workerUrl from './bookPdfWorker.js?worker&url'
import { mark } from '../platform/marks.js'

GlobalWorkerOptions.workerSrc = workerUrl

// One worker serves every book of the page's life: started when a picture-book
// collection opens, so that the first page does not wait for it.
let sharedWorker = null

/** Starts the PDF worker if it is not running yet. */
export function warmPdfWorker() {
  if (!sharedWorker || sharedWorker.destroyed) sharedWorker = new PDFWorker()
  return sharedWorker
}

// A document opened ahead (a picture-book collection's first book), handed to
// the reader that opens the same address.
let early = null // { url, task }
const PREDRAW_SCALE = 0.05

/** Opens the document at `url` and its first page ahead of the reader (the worker too). */
export function preopenPdf(url) {
  if (!url || early?.url === url) return
  dropEarly()
  early = { url, task: getDocument({ url, disableAutoFetch: false, worker: warmPdfWorker() }) }
  // The document keeps its pages and their drawing instructions: drawn once
  // very small, the reader's first page then only has to be painted.
  early.task.promise
    .then((doc) => doc.getPage(1))
    .then((page) => {
      const viewport = page.getViewport({ scale: PREDRAW_SCALE })
      const canvas = document.createElement('canvas')
      canvas.width = Math.max(1, Math.ceil(viewport.width))
      canvas.height = Math.max(1, Math.ceil(viewport.height))
      return page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise
    })
    .catch(() => {})
}

function dropEarly() {
  const task = early?.task
  early = null
  task?.destroy().catch(() => {})
}

/** Ends the PDF worker (the reader was left, or the book it was started for was not opened). */
export function releasePdfWorker() {
  dropEarly()
  const worker = sharedWorker
  sharedWorker = null
  try {
    worker?.destroy()
  } catch {
    // already gone
  }
}

/**
 * Starts loading the document at `url` through the page's own networking.
 * @param {string} url
 * @param {(loaded: number, total: number) => void} onProgress
 * @returns {{ promise: Promise<object>, destroy: () => Promise<void> }}
 */
export function openPdf(url, onProgress) {
  mark('player')
  let task
  if (early?.url === url) {
    task = early.task
    early = null
  } else {
    dropEarly()
    task = getDocument({ url, disableAutoFetch: false, worker: warmPdfWorker() })
  }
  task.onProgress = ({ loaded, total }) => onProgress(loaded, total)
  return { promise: task.promise, destroy: () => task.destroy() }
}

/** Page `n`'s width and height at scale 1. */
export async function pageSize(doc, n) {
  const page = await doc.getPage(n)
  const { width, height } = page.getViewport({ scale: 1 })
  return { width, height }
}

/**
 * Draws page `n` of `doc` into a new canvas; `scaleFor(width at scale 1)`
 * gives the scale and `sizeFor(viewport)` the canvas size.
 */
export async function drawPage(doc, n, scaleFor, sizeFor) {
  const page = await doc.getPage(n)
  const scale = scaleFor(page.getViewport({ scale: 1 }).width)
  const viewport = page.getViewport({ scale })
  const canvas = document.createElement('canvas')
  const { width, height } = sizeFor(viewport)
  canvas.width = width
  canvas.height = height
  await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise
  return canvas
}
