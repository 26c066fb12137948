// Put into the page before any of its scripts: the page's clocks stand still
// (performance.now, Date, the timers and the display frames) and move only
// when the test advances them, each timer and frame running at its own
// moment. The time of day starts where the test says. Each reading moves
// the clock on by a microsecond, as a real one would have moved: a wait
// that polls the clock before it backs off (the standard library's) sees
// time pass. A page opened with #frozen-date keeps the time of day itself
// at the start, as a frozen clock of the native program's does.
'use strict';
module.exports = function virtualClockSource(startMs) {
  return `(() => {
  let now = 0;
  const start = ${startMs};
  const timers = new Map();
  let nextId = 1;
  const RealDate = Date;
  const frozenDate = location.hash.includes('frozen-date');
  const dateNow = () => start + (frozenDate ? 0 : now);
  performance.now = () => (now += 0.001);
  class FrozenDate extends RealDate {
    constructor(...args) { if (args.length === 0) super(dateNow()); else super(...args); }
    static now() { return dateNow(); }
  }
  window.Date = FrozenDate;
  // A hidden tab, as Chromium keeps one: timers wake on whole seconds, and
  // no display frame comes until the tab is shown again.
  let hidden = false;
  const heldFrames = [];
  Object.defineProperty(document, 'visibilityState', { get: () => hidden ? 'hidden' : 'visible' });
  Object.defineProperty(document, 'hidden', { get: () => hidden });
  window.setTimeout = (fn, ms = 0, ...args) => {
    const id = nextId++;
    let at = now + Math.max(0, Number(ms) || 0);
    if (hidden) at = Math.ceil(at / 1000) * 1000;
    timers.set(id, { at, fn, args, id });
    return id;
  };
  window.clearTimeout = id => { timers.delete(id); };
  const frame = 1000 / 60;
  // Frames asked for and not yet come: a tab hidden meanwhile holds them too.
  const pendingFrames = new Map();
  const nextFrame = fn => {
    const id = window.setTimeout(() => { pendingFrames.delete(id); fn(now); }, Math.floor(now / frame + 1) * frame - now);
    pendingFrames.set(id, fn);
    return id;
  };
  window.requestAnimationFrame = fn => {
    if (!hidden) return nextFrame(fn);
    heldFrames.push(fn);
    return 0;
  };
  window.cancelAnimationFrame = id => { timers.delete(id); pendingFrames.delete(id); };
  const channel = new MessageChannel();
  const settle = () => new Promise(resolve => { channel.port1.onmessage = () => resolve(); channel.port2.postMessage(0); });
  // The sound card, on the same clock: each block the page's audio node
  // renders is asked for when its samples would have been played, and kept.
  class VirtualAudioContext {
    constructor() { this.sampleRate = 48000; this.destination = {}; window.__qvAudio = { rate: this.sampleRate, samples: [] }; }
    resume() { return Promise.resolve(); }
    createScriptProcessor(size) {
      const node = { connect() {}, onaudioprocess: null };
      const block = () => {
        const data = new Float32Array(size);
        if (node.onaudioprocess) node.onaudioprocess({ outputBuffer: { getChannelData: () => data } });
        for (const v of data) window.__qvAudio.samples.push(v);
        window.setTimeout(block, size * 1000 / this.sampleRate);
      };
      window.setTimeout(block, size * 1000 / this.sampleRate);
      return node;
    }
  }
  window.AudioContext = VirtualAudioContext;
  let fired = 0;
  window.__qvClock = {
    now: () => now,
    fired: () => fired,
    setHidden(value) {
      hidden = value;
      if (hidden) {
        for (const [id, fn] of pendingFrames) { timers.delete(id); heldFrames.push(fn); }
        pendingFrames.clear();
      }
      document.dispatchEvent(new Event('visibilitychange'));
      if (!hidden) heldFrames.splice(0).forEach(nextFrame);
    },
    pending: () => timers.size,
    // Runs every timer due up to now + ms, in order, letting each one's
    // promises and the module's resumption settle before the next.
    async advance(ms) {
      const target = now + ms;
      for (let guard = 0; guard < 1000000; ++guard) {
        await settle();
        let first = null;
        for (const t of timers.values()) if (t.at <= target && (!first || t.at < first.at || (t.at === first.at && t.id < first.id))) first = t;
        if (!first) break;
        timers.delete(first.id);
        ++fired;
        if (first.at > now) now = first.at;
        try { typeof first.fn === 'function' ? first.fn(...first.args) : 0; } catch (e) { setTimeoutReal(() => { throw e; }); }
      }
      now = target;
      await settle();
      return now;
    },
  };
  const setTimeoutReal = fn => channel.port1.dispatchEvent ? Promise.resolve().then(fn) : 0;
})();`;
};
