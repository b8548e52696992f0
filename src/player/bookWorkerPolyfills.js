// Runs before the PDF worker's code is evaluated (imports run in order).
import { installPolyfills } from '../polyfills.js'

installPolyfills()
