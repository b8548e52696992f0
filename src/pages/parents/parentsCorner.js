// The parents' corner's words: the pairing line, the camera line and the
// address shown when no browser could open the parents' page.

/** What the corner says about the service this client talks to. */
export function pairingSummary(connection) {
  if (connection.paired) {
    return { title: '已配对', detail: `${connection.serviceName || '家里的服务器'} · ${connection.baseUrl}` }
  }
  if (connection.builtIn && connection.baseUrl) return { title: '使用自带的服务器', detail: connection.baseUrl }
  return { title: '还没有配对', detail: '请先连接家里的服务器' }
}

/** What the corner says about the camera and the distance guard. */
export function cameraSummary(camera, family) {
  const guardOn = !!family?.screenDistanceEnabled
  if (camera === 'checking') return { ok: true, text: '正在检查摄像头…' }
  if (camera === 'ok') {
    return guardOn
      ? { ok: true, text: '摄像头正常，护眼距离提醒在工作。' }
      : { ok: true, text: '摄像头正常。护眼距离提醒在家长中心里关着。' }
  }
  const why = camera === 'none' ? '这台设备上没有找到摄像头' : '这台设备不能使用摄像头'
  return { ok: false, text: `${why}，护眼距离提醒不会工作。` }
}
