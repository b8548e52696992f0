import { describe, expect, it } from 'vitest'
import {
  canvasSize,
  dragDirection,
  fitPageBox,
  keyDirection,
  loadErrorMessage,
  loadPercent,
  loadingText,
  newDrag,
  progressWidth,
  releaseSettle,
  renderScale,
  sheetTransform,
  trackVelocity,
  turnProgress,
  turnTarget,
} from './bookRules.js'

describe('fitting the page box', () => {
  const none = { width: 0, height: 0 }
  it.each([
    // stage, aspect, current page box -> new page box (null: nothing changes)
    [{ width: 1024, height: 600 }, 1 / 1.414, none, { width: 407, height: 576 }], // height-bound portrait
    [{ width: 424, height: 1000 }, 1 / 1.414, none, { width: 400, height: 565 }], // width-bound portrait
    [{ width: 824, height: 1000 }, 4 / 3, none, { width: 800, height: 600 }],
    [{ width: 24, height: 600 }, 1, none, null], // no room across
    [{ width: 600, height: 20 }, 1, none, null], // no room down
    [{ width: 1027, height: 603 }, 1 / 1.414, { width: 407, height: 576 }, null], // under 4 px both ways
    [{ width: 1030, height: 604 }, 1 / 1.414, { width: 407, height: 576 }, { width: 410, height: 580 }], // 4 px down
  ])('stage %o at aspect %d from %o gives %o', (stage, aspect, current, expected) => {
    expect(fitPageBox(stage, aspect, current)).toEqual(expected)
  })
})

describe('drawing sizes', () => {
  it('scales to the page box times the pixel ratio, capped at 2, assuming 640 px before the first fit', () => {
    expect(renderScale(600, 300, 1)).toBe(2)
    expect(renderScale(600, 300, 3)).toBe(4)
    expect(renderScale(600, 300, 1.5)).toBe(3)
    expect(renderScale(600, 300, undefined)).toBe(2)
    expect(renderScale(0, 320, 1)).toBe(2)
  })
  it('rounds canvases down, never below 1 × 1', () => {
    expect(canvasSize({ width: 812.9, height: 1149.99 })).toEqual({ width: 812, height: 1149 })
    expect(canvasSize({ width: 0.4, height: 0 })).toEqual({ width: 1, height: 1 })
  })
})

describe('progress', () => {
  it('never shows 100 and stays unknown without a total', () => {
    expect(loadPercent(50, 200)).toBe(25)
    expect(loadPercent(999, 1000)).toBe(99)
    expect(loadPercent(1000, 1000)).toBe(99)
    expect(loadPercent(10, 0)).toBeNull()
    expect(loadPercent(10, undefined)).toBeNull()
  })
  it('says how far the download is once something is known', () => {
    expect(loadingText(0)).toBe('正在翻开绘本…')
    expect(loadingText(37)).toBe('正在把绘本搬过来… 37%')
  })
  it('fills the reading bar by page, at least 4 %', () => {
    expect(progressWidth(1, 5)).toBe(20)
    expect(progressWidth(1, 40)).toBe(4)
    expect(progressWidth(2, 3)).toBe(67)
    expect(progressWidth(5, 5)).toBe(100)
  })
})

describe('load failure texts', () => {
  const err = (name, message) => Object.assign(new Error(message), { name })
  it.each([
    [new Error('这一本还没有内容哦'), '绘本加载失败了：这一本还没有内容哦'],
    [err('InvalidPDFException', 'Invalid PDF structure.'), '绘本加载失败了，等一下再试试吧～'],
    [err('ResponseException', ''), '绘本加载失败了，等一下再试试吧～'],
    [err('', 'broken'), '绘本加载失败了，等一下再试试吧～'],
    [Object.assign(new Error('INVALID_SIGNATURE'), { status: 403 }), '这台设备和家里的服务器还没配好对，请爸爸妈妈看看～'],
    [err('PasswordException', 'No password given'), '这本绘本上了锁，暂时打不开哦'],
    [err('Error', 'Incorrect PASSWORD'), '这本绘本上了锁，暂时打不开哦'],
    [err('', ''), '绘本加载失败了，等一下再试试吧～'],
    [{}, '绘本加载失败了，等一下再试试吧～'],
    [null, '绘本加载失败了，等一下再试试吧～'],
  ])('%o -> %s', (error, text) => {
    expect(loadErrorMessage(error)).toBe(text)
  })
})

describe('turning', () => {
  it('maps the reading keys and stops at both ends', () => {
    expect(['ArrowRight', 'ArrowDown', 'PageDown', 'ArrowLeft', 'ArrowUp', 'PageUp', 'Enter', ' '].map(keyDirection)).toEqual(
      ['next', 'next', 'next', 'prev', 'prev', 'prev', null, null],
    )
    expect(turnTarget('next', 3, 10)).toBe(4)
    expect(turnTarget('prev', 3, 10)).toBe(2)
    expect(turnTarget('next', 10, 10)).toBeNull()
    expect(turnTarget('prev', 1, 10)).toBeNull()
    expect(turnTarget('next', 1, 1)).toBeNull()
  })

  it('decides a drag only past the dead zone and when more sideways than up or down', () => {
    expect(dragDirection(-13, 0)).toBeNull()
    expect(dragDirection(-14, 0)).toBe('next')
    expect(dragDirection(20, 0)).toBe('prev')
    expect(dragDirection(-20, 21)).toBeNull()
    expect(dragDirection(-20, -20)).toBe('next')
  })

  it('measures the turn against 0.7 of the page box (600 px without one)', () => {
    expect(turnProgress(-140, 400)).toBeCloseTo(0.5)
    expect(turnProgress(140, 400)).toBeCloseTo(0.5)
    expect(turnProgress(-1000, 400)).toBe(1)
    expect(turnProgress(-210, 0)).toBeCloseTo(0.5)
  })

  it('smooths the velocity and skips moves without elapsed time', () => {
    const drag = { ...newDrag(), lastX: 100, lastT: 1000 }
    trackVelocity(drag, 90, 1010) // -1 px/ms
    expect(drag.vx).toBeCloseTo(-0.4)
    trackVelocity(drag, 80, 1010)
    expect(drag).toMatchObject({ lastX: 90, lastT: 1010 })
    trackVelocity(drag, 70, 1020)
    expect(drag.vx).toBeCloseTo(0.6 * -0.4 + 0.4 * -2)
  })

  it.each([
    ['next', 0.25, 0, 'complete'],
    ['next', 0.2, 0, 'cancel'],
    ['next', 0.2, -0.56, 'complete'], // quick leftward flick
    ['next', 0.2, 0.9, 'cancel'], // flick the wrong way
    ['prev', 0.2, 0.56, 'complete'],
    ['prev', 0.2, -0.56, 'cancel'],
    ['prev', 0.1, 0.55, 'cancel'], // exactly the fling speed is not a fling
  ])('a %s turn released at p %d with vx %d ends as %s', (dir, p, vx, result) => {
    expect(releaseSettle(dir, p, vx)).toBe(result)
  })

  it('turns the sheet about the vertical axis, leftward for next', () => {
    expect(sheetTransform('next', 0.5)).toBe('perspective(2000px) rotateY(-90deg)')
    expect(sheetTransform('prev', 1)).toBe('perspective(2000px) rotateY(180deg)')
  })
})
