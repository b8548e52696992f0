// URL rules of SmartImage, kept apart from the component so they are easy to test.

/**
 * The picture URL: none for an empty `src`; a family-service path (leading "/")
 * resolved with `resolveServicePath`; after a retry, "_r=" + the retry count.
 */
export function smartImageUrl(src, retries, resolveServicePath) {
  if (!src) return null
  let url = src.startsWith('/') ? resolveServicePath(src) : src
  if (retries > 0) url += (url.includes('?') ? '&' : '?') + '_r=' + retries
  return url
}

/** A 160×90 SVG in `bg` with the emoji centred, as a data URL. */
export function placeholderDataUrl(icon, bg) {
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="90" viewBox="0 0 160 90">' +
    `<rect width="160" height="90" fill="${escapeXml(bg)}"/>` +
    '<text x="80" y="45" font-size="40" text-anchor="middle" dominant-baseline="central">' +
    escapeXml(icon) +
    '</text></svg>'
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg)
}

/**
 * The picture's shape from its natural size: "wide" (a video frame, say),
 * "tall" or "square" (within 1.3 : 1 either way); null while unknown. Pages
 * letterbox a wide picture in a square box instead of cropping its subject away.
 */
export function pictureShape(width, height) {
  if (!(width > 0 && height > 0)) return null
  if (width / height >= 1.3) return 'wide'
  if (height / width >= 1.3) return 'tall'
  return 'square'
}

function escapeXml(text) {
  return String(text).replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`)
}
