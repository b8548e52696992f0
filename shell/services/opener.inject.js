// Links that ask for a new tab (target "_blank", or Ctrl/Shift held) open in
// the desktop's browser through the link opener instead of in this window.
(function () {
  'use strict'
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:']

  function linkOf(event) {
    for (const node of event.composedPath()) {
      if (node && node.nodeType === 1 && node.localName === 'a') return node
    }
    return null
  }

  function hrefOf(link) {
    const href = link.href
    // An <a> inside SVG has an animated string.
    return typeof href === 'string' ? href : href && typeof href.animVal === 'string' ? href.animVal : ''
  }

  function targetOf(link) {
    const target = link.target
    return typeof target === 'string' ? target : target && typeof target.animVal === 'string' ? target.animVal : ''
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return
    const link = linkOf(event)
    if (!link) return
    const href = hrefOf(link)
    if (!href) return
    if (targetOf(link) !== '_blank' && !event.ctrlKey && !event.shiftKey) return
    let url
    try {
      url = new URL(href, document.baseURI)
    } catch {
      return
    }
    if (!SCHEMES.includes(url.protocol)) return
    const bridge = window.__SHELL_BRIDGE__
    if (!bridge) return
    event.preventDefault()
    bridge.invoke('opener.openUrl', { url: url.href }).catch(function (e) {
      console.warn('[opener] ' + (e && e.message ? e.message : e))
    })
  })
})()
