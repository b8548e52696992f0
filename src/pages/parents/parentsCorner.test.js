import { describe, expect, it } from 'vitest'
import { cameraSummary, pairingSummary } from './parentsCorner.js'

describe('parents corner words', () => {
  it.each([
    [{ paired: true, serviceName: '客厅的盒子', baseUrl: 'https://192.168.1.5:8787' }, '已配对', '客厅的盒子 · https://192.168.1.5:8787'],
    [{ paired: true, serviceName: '', baseUrl: 'https://192.168.1.5:8787' }, '已配对', '家里的服务器 · https://192.168.1.5:8787'],
    [{ paired: false, builtIn: true, baseUrl: 'http://127.0.0.1:8787' }, '使用自带的服务器', 'http://127.0.0.1:8787'],
    [{ paired: false, builtIn: false, baseUrl: '' }, '还没有配对', '请先连接家里的服务器'],
  ])('pairing %j', (connection, title, detail) => {
    expect(pairingSummary(connection)).toEqual({ title, detail })
  })

  it.each([
    ['ok', { screenDistanceEnabled: 1 }, true, '摄像头正常，护眼距离提醒在工作。'],
    ['ok', { screenDistanceEnabled: 0 }, true, '摄像头正常。护眼距离提醒在家长中心里关着。'],
    ['none', { screenDistanceEnabled: 1 }, false, '这台设备上没有找到摄像头，护眼距离提醒不会工作。'],
    ['blocked', null, false, '这台设备不能使用摄像头，护眼距离提醒不会工作。'],
  ])('camera %s with %j', (camera, family, ok, text) => {
    expect(cameraSummary(camera, family)).toEqual({ ok, text })
  })
})
