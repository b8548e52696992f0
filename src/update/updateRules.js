// The update prompt's rules as plain functions: version order, the release key
// of this machine, which offer to show, and the dialog's download progress.

/**
 * Compares two version texts piece by piece (split at ".", "-", "+", "_"; a
 * leading "v" ignored; a piece counts by its leading digits, 0 when it has
 * none; a missing piece counts as 0).
 * @returns {1 | -1 | 0}
 */
export function compareVersions(a, b) {
  const pieces = (v) =>
    String(v)
      .replace(/^[vV]/, '')
      .split(/[.\-+_]/)
      .map((p) => {
        const m = /^\d+/.exec(p)
        return m ? parseInt(m[0], 10) : 0
      })
  const pa = pieces(a)
  const pb = pieces(b)
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0
    const y = pb[i] ?? 0
    if (x !== y) return x > y ? 1 : -1
  }
  return 0
}

/** "android" or "ios" when the user agent is a phone or tablet's, else null. */
export function mobileTarget(userAgent) {
  const ua = String(userAgent ?? '').toLowerCase()
  if (/iphone|ipad|ipod/.test(ua)) return 'ios'
  if (ua.includes('android')) return 'android'
  return null
}

/** The release-key prefix of this machine: "ios", "android", "windows-", "darwin-" or "linux-". */
export function platformTarget(userAgent) {
  const mobile = mobileTarget(userAgent)
  if (mobile) return mobile
  const ua = String(userAgent ?? '').toLowerCase()
  if (ua.includes('windows')) return 'windows-'
  if (ua.includes('mac')) return 'darwin-'
  return 'linux-'
}

/**
 * The greatest release under a key equal to or beginning with `prefix` that
 * is newer than `currentVersion`, as an UpdateInfo; null when there is none.
 */
export function pickUpdate(latest, prefix, currentVersion) {
  const entries = latest && typeof latest === 'object' && !Array.isArray(latest) ? Object.entries(latest) : []
  const newer = entries
    .filter(([key, e]) => (key === prefix || key.startsWith(prefix)) && e && typeof e === 'object')
    .map(([, e]) => e)
    .filter((e) => e.version != null && compareVersions(e.version, currentVersion) > 0)
    .sort((x, y) => compareVersions(y.version, x.version))
  if (!newer.length) return null
  const best = newer[0]
  const update = {
    version: String(best.version),
    notes: typeof best.notes === 'string' ? best.notes : '',
    mandatory: Boolean(best.mandatory),
    currentVersion: String(currentVersion),
  }
  if (best.url) update.downloadUrl = String(best.url)
  return update
}

/** The dialog's download state before an update starts. */
export function idleProgress() {
  return { status: 'idle', received: 0, total: null, percent: 0 }
}

/**
 * The dialog's download state after one progress event:
 * {event: "started", total}, {event: "progress", chunk} or {event: "finished"}.
 * The percent stays at 99 or below until everything has arrived.
 */
export function progressStep(state, ev) {
  switch (ev?.event) {
    case 'started':
      return { ...state, total: typeof ev.total === 'number' && ev.total > 0 ? ev.total : null }
    case 'progress': {
      const received = state.received + (Number(ev.chunk) || 0)
      const percent = state.total ? Math.min(99, Math.round((received / state.total) * 100)) : state.percent
      return { ...state, received, percent }
    }
    case 'finished':
      return { ...state, status: 'finishing' }
    default:
      return state
  }
}

/** The shell's channel message as a progress event. */
export function progressEvent(message) {
  switch (message?.event) {
    case 'Started':
      return { event: 'started', total: message.data?.contentLength ?? null }
    case 'Progress':
      return { event: 'progress', chunk: message.data?.chunkLength ?? 0 }
    case 'Finished':
      return { event: 'finished' }
    default:
      return null
  }
}
