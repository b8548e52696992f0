// A recording stand-in for the Web Audio engine, for unit tests that need to
// know which tones were started without a real audio device.
export function installFakeAudio(target = window) {
  const log = { contexts: [], oscillators: [], buffers: [] }

  class FakeParam {
    constructor(value = 0) {
      this.value = value
      this.events = []
    }
    setValueAtTime(v, t) {
      this.events.push(['set', v, t])
    }
    exponentialRampToValueAtTime(v, t) {
      if (!(v > 0)) throw new RangeError('exponential ramp needs a positive value')
      this.events.push(['exp', v, t])
    }
  }
  class FakeNode {
    connect(node) {
      this.output = node
      return node
    }
  }
  class FakeAudioContext {
    constructor() {
      this.state = 'suspended'
      this.currentTime = 0
      this.destination = new FakeNode()
      this.resumed = 0
      log.contexts.push(this)
    }
    resume() {
      this.resumed += 1
      this.state = 'running'
      return Promise.resolve()
    }
    createGain() {
      const node = new FakeNode()
      node.gain = new FakeParam(1)
      return node
    }
    createOscillator() {
      const osc = new FakeNode()
      osc.type = 'sine'
      osc.frequency = new FakeParam(440)
      osc.start = (t) => (osc.startAt = t)
      osc.stop = (t) => (osc.stopAt = t)
      osc.context = this
      log.oscillators.push(osc)
      return osc
    }
    createBuffer(channels, length, rate) {
      const buffer = { channels, length, rate }
      log.buffers.push(buffer)
      return buffer
    }
    createBufferSource() {
      const src = new FakeNode()
      src.start = (t) => (src.startAt = t)
      return src
    }
  }

  const previous = target.AudioContext
  target.AudioContext = FakeAudioContext
  log.restore = () => {
    target.AudioContext = previous
  }
  /** Start frequencies of every oscillator started so far. */
  log.frequencies = () => log.oscillators.map((o) => o.frequency.events[0][1])
  return log
}
