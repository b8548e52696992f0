// The PDF renderer's worker script: the engine gap filled first, then the
// renderer's own worker, which answers the page from here on.
import './bookWorkerPolyfills.js'
import 'pdfjs-dist/build/pdf.worker.min.mjs'
