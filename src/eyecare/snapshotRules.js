// How many snapshots the play session may take: per too-close event (the
// family's setting), per play, and how far apart.

export const SNAPSHOT_MIN_GAP_MS = 15000
export const SNAPSHOTS_PER_PLAY = 12

/** The family's snapshots per event: 2 when unset or 0, limited to 1..3. */
export function perEventLimit(family) {
  const n = Number(family?.snapshotMaxPerEvent)
  if (!Number.isFinite(n) || n === 0) return 2
  return Math.min(3, Math.max(1, Math.floor(n)))
}

/** Whether the family lets snapshots be taken (a missing field counts as yes). */
export function snapshotsEnabled(family) {
  return !!family && family.snapshotEnabled !== 0
}

/** The counts of a play that has taken no snapshot yet. */
export function freshSnapshotCounts() {
  return { perEvent: 0, perPlay: 0, lastAt: 0 }
}

/**
 * Whether a snapshot may be attempted now; when it may, the attempt is
 * counted in `counts` at once (it stays counted even if no picture comes).
 */
export function takeSnapshotTurn(counts, family, now) {
  if (!snapshotsEnabled(family)) return false
  if (counts.perEvent >= perEventLimit(family)) return false
  if (counts.perPlay >= SNAPSHOTS_PER_PLAY) return false
  if (counts.lastAt && now - counts.lastAt < SNAPSHOT_MIN_GAP_MS) return false
  counts.perEvent += 1
  counts.perPlay += 1
  counts.lastAt = now
  return true
}

/** The session's console line after a snapshot attempt with a picture. */
export function snapshotLogLine(uploaded, counts) {
  return `[proximity] 太近抓拍${uploaded ? '已上传' : '上传失败'}（本次事件第 ${counts.perEvent} 张，本次播放第 ${counts.perPlay} 张）`
}
