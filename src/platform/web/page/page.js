// The page around the program's module: its screen on the canvas, its keys,
// its sound and its printer, and what the page says when the module cannot run.
'use strict';

(() => {
  const columns = 720, rows = 400;  // the VGA's text picture: 80 x 25 cells of 9 x 16
  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d', { alpha: false, desynchronized: true });
  // The picture as the painter makes it, then enlarged by whole numbers pixel
  // by pixel, then smoothly by what remains, as the window shows it.
  const picture = document.createElement('canvas');
  picture.width = columns;
  picture.height = rows;
  const pictureContext = picture.getContext('2d', { alpha: false });
  const whole = document.createElement('canvas');
  const wholeContext = whole.getContext('2d', { alpha: false });
  const message = document.getElementById('message');
  const soundButton = document.getElementById('sound');
  let started = false, ended = false, framePending = false, blinkTimer = 0, blinkDue = -1;
  let layout = null;

  function fail(text) {
    if (ended) return;
    ended = true;
    message.textContent = text;
    message.hidden = false;
    document.title = 'Quintaravel (could not start)';
  }

  // At the 4:3 shape of a VGA monitor, as large as fits, centred, black round it.
  function resize() {
    const stage = canvas.parentElement;
    const ratio = window.devicePixelRatio || 1;
    const outWidth = Math.max(1, Math.floor(stage.clientWidth * ratio));
    const outHeight = Math.max(1, Math.floor(stage.clientHeight * ratio));
    let width = outWidth, height = Math.floor(outWidth * 3 / 4);
    if (height > outHeight) { height = outHeight; width = Math.floor(outHeight * 4 / 3); }
    canvas.width = width;
    canvas.height = height;
    canvas.style.width = (width / ratio) + 'px';
    canvas.style.height = (height / ratio) + 'px';
    layout = { width, height, scaleX: Math.max(1, Math.floor(width / columns)), scaleY: Math.max(1, Math.floor(height / rows)) };
    whole.width = columns * layout.scaleX;
    whole.height = rows * layout.scaleY;
    compose();
  }

  // The parts of the picture that changed (all of it when none are given)
  // onto the canvas, each with a margin for the smooth step's reach: a
  // spin's frame is its numbers and the cursor's cell, a blink the rows that
  // blink, not the rectangle round them all. All are enlarged by whole
  // numbers first, so that no margin is smoothed from a stale neighbour.
  function compose(areas) {
    if (!layout) return;
    const { scaleX, scaleY } = layout;
    const parts = areas || [{ x: 0, y: 0, w: columns, h: rows }];
    // At a whole multiple of one the picture itself is the enlarged one.
    const enlarged = scaleX === 1 && scaleY === 1 ? picture : whole;
    if (enlarged === whole) {
      wholeContext.imageSmoothingEnabled = false;
      for (const { x, y, w, h } of parts) {
        wholeContext.drawImage(picture, x, y, w, h, x * scaleX, y * scaleY, w * scaleX, h * scaleY);
      }
    }
    const exact = enlarged.width === layout.width && enlarged.height === layout.height;
    context.imageSmoothingEnabled = !exact;
    context.imageSmoothingQuality = 'high';
    const fx = layout.width / enlarged.width, fy = layout.height / enlarged.height;
    for (const { x, y, w, h } of parts) {
      const left = Math.max(0, Math.floor(x * scaleX * fx) - 2), top = Math.max(0, Math.floor(y * scaleY * fy) - 2);
      const right = Math.min(layout.width, Math.ceil((x + w) * scaleX * fx) + 2);
      const bottom = Math.min(layout.height, Math.ceil((y + h) * scaleY * fy) + 2);
      context.drawImage(enlarged, left / fx, top / fy, (right - left) / fx, (bottom - top) / fy, left, top,
        right - left, bottom - top);
    }
  }

  // A change is drawn at the end of the task that made it (the program's
  // wake, a blink phase's timer), not in an animation frame of its own: a
  // task fewer for each frame shown. But never twice within a display frame:
  // the frames' times are taken from the animation frames (at 60 a second,
  // the most a spin needs), and a change within the frame of the last draw,
  // a change in a hidden tab, or the first change in a second (to take the
  // frames' times anew) is drawn at the next display frame. The very first
  // draw, the title, shares a frame with none.
  const framePeriod = 1000 / 60;
  let frameOrigin = null, lastFrame = 0, drawnSinceFrame = 0, drawnYet = false;
  const frameAt = time => Math.floor((time - frameOrigin) / framePeriod + 1e-6);

  function requestFrame() {
    if (framePending || !started) return;
    framePending = true;
    const newFrame = frameOrigin === null ? !drawnYet : frameAt(performance.now()) > lastFrame;
    if (!document.hidden && drawnSinceFrame < 60 && newFrame) {
      ++drawnSinceFrame;
      queueMicrotask(() => drawFrame());
    } else {
      requestAnimationFrame(drawFrame);
    }
  }

  function drawFrame(frameTime) {
    framePending = false;
    drawnYet = true;
    const now = performance.now();
    if (frameTime === undefined) {
      lastFrame = frameAt(now);
    } else {
      frameOrigin = frameTime;
      lastFrame = 0;
      drawnSinceFrame = 0;
    }
    const areas = [];
    page.showListener = (x, y, w, h) => { areas.push({ x, y, w, h }); };
    const next = Module._qv_draw(now);
    page.showListener = null;
    if (areas.length > 0) compose(areas);
    // Nothing is drawn between blink phases. A spin's frames all wait for
    // the same phase: its timer stays.
    const due = next >= 0 ? now + next : -1;
    if (blinkTimer && Math.abs(due - blinkDue) < 0.5) return;
    clearTimeout(blinkTimer);
    blinkTimer = 0;
    blinkDue = due;
    if (next >= 0) blinkTimer = setTimeout(blinkPhase, next + 0.5);
  }

  function blinkPhase() {
    blinkTimer = 0;
    requestFrame();
  }

  // A spin's frames put parts of the same few sizes, 60 a second: their
  // images are kept instead of made anew (and collected) each time.
  const images = new Map();
  function imageOfSize(w, h) {
    const key = w * 1024 + h;
    let kept = images.get(key);
    if (!kept) {
      if (images.size >= 32) images.clear();
      const image = pictureContext.createImageData(w, h);
      kept = { image, out: new Uint32Array(image.data.buffer) };
      images.set(key, kept);
    }
    return kept;
  }

  // The module's calls (see page.cpp).
  const page = {
    picture,
    showListener: null,
    show(pixels, width, height, x, y, w, h) {
      const { image, out } = imageOfSize(w, h);
      const heap = Module.HEAPU32;
      const first = pixels >> 2;
      for (let row = 0; row < h; ++row) {
        const from = first + (y + row) * width + x;
        for (let column = 0; column < w; ++column) {
          const argb = heap[from + column];
          // 0xAARRGGBB to the canvas's R, G, B, A bytes.
          out[row * w + column] = (argb & 0xFF00FF00) | ((argb >>> 16) & 0xFF) | ((argb & 0xFF) << 16);
        }
      }
      pictureContext.putImageData(image, x, y);
      if (page.showListener) page.showListener(x, y, w, h);
    },
    requestFrame,
    printJob(text) {
      const job = document.getElementById('job');
      document.getElementById('job-text').textContent = text;
      const save = document.getElementById('job-save');
      if (save.href) URL.revokeObjectURL(save.href);
      save.href = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
      job.hidden = false;
    },
    ended() {
      ended = true;
      document.title = 'Quintaravel (ended)';
      document.getElementById('again').hidden = false;
      requestFrame();
    },
  };
  window.quintaravel = page;

  // Keys: KeyboardEvent.code as the USB usage of the key's place.
  const usages = {};
  'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split('').forEach((c, i) => { usages['Key' + c] = 4 + i; });
  '1234567890'.split('').forEach((c, i) => { usages['Digit' + c] = 30 + i; });
  for (let i = 1; i <= 12; ++i) usages['F' + i] = 57 + i;
  '123456789'.split('').forEach((c, i) => { usages['Numpad' + c] = 89 + i; });
  Object.assign(usages, {
    Enter: 40, Escape: 41, Backspace: 42, Tab: 43, Space: 44, Minus: 45, Equal: 46, BracketLeft: 47,
    BracketRight: 48, Backslash: 49, Semicolon: 51, Quote: 52, Backquote: 53, Comma: 54, Period: 55,
    Slash: 56, CapsLock: 57, PrintScreen: 70, ScrollLock: 71, Pause: 72, Insert: 73, Home: 74, PageUp: 75,
    Delete: 76, End: 77, PageDown: 78, ArrowRight: 79, ArrowLeft: 80, ArrowDown: 81, ArrowUp: 82,
    NumLock: 83, NumpadDivide: 84, NumpadMultiply: 85, NumpadSubtract: 86, NumpadAdd: 87, NumpadEnter: 88,
    Numpad0: 98, NumpadDecimal: 99, IntlBackslash: 100, ContextMenu: 101, ControlLeft: 224, ShiftLeft: 225,
    AltLeft: 226, MetaLeft: 227, ControlRight: 228, ShiftRight: 229, AltRight: 230, MetaRight: 231,
  });

  function sendKey(usage, pressed, repeat, locks, key) {
    if (!started || ended) return 0;
    const text = key && [...key].length === 1 ? key : '';
    const symbol = text.length === 1 && /[a-zA-Z]/.test(text) ? text.toLowerCase().charCodeAt(0) : 0;
    const bytes = Module.lengthBytesUTF8(text) + 1;
    const at = Module._malloc(bytes);
    Module.stringToUTF8(text, at, bytes);
    const kept = Module._qv_key(usage, pressed ? 1 : 0, repeat ? 1 : 0, locks, symbol, at);
    Module._free(at);
    return kept;
  }

  // What a user needs to leave the page stays the browser's.
  function browsers(event) {
    return event.code === 'F11' || (event.ctrlKey && (event.code === 'KeyW' || event.code === 'Tab'));
  }

  function onKey(event) {
    startSound();
    if (browsers(event)) return;
    const usage = usages[event.code];
    event.preventDefault();
    if (usage === undefined) return;
    const locks = (event.getModifierState('NumLock') ? 1 : 0) | (event.getModifierState('CapsLock') ? 2 : 0);
    const pressed = event.type === 'keydown';
    if (sendKey(usage, pressed, event.repeat, locks, pressed ? event.key : '') && pressed && !event.repeat) {
      toggleFullScreen();
    }
  }
  document.addEventListener('keydown', onKey);
  document.addEventListener('keyup', onKey);
  window.addEventListener('blur', () => { if (started && !ended) Module._qv_focus_lost(); });

  function tap(sequence) {
    for (const [usage, pressed, key] of sequence) sendKey(usage, pressed, false, 0, key);
  }
  const taps = {
    y: [[28, true, 'y'], [28, false, '']],
    n: [[17, true, 'n'], [17, false, '']],
    break: [[224, true, ''], [72, true, ''], [72, false, ''], [224, false, '']],
    pause: [[72, true, ''], [72, false, '']],
    echo: [[224, true, ''], [70, true, ''], [70, false, ''], [224, false, '']],
  };
  document.querySelectorAll('[data-keys]').forEach(button => {
    button.addEventListener('click', () => { startSound(); tap(taps[button.dataset.keys]); canvas.focus(); });
  });

  function toggleFullScreen() {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else document.documentElement.requestFullscreen().catch(() => {});
  }
  document.getElementById('full').addEventListener('click', toggleFullScreen);
  document.getElementById('again').addEventListener('click', () => location.reload());
  document.getElementById('job-close').addEventListener('click', () => { document.getElementById('job').hidden = true; });
  document.getElementById('job-print').addEventListener('click', () => {
    const frame = document.createElement('iframe');
    frame.style.display = 'none';
    document.body.appendChild(frame);
    const pre = frame.contentDocument.createElement('pre');
    pre.textContent = document.getElementById('job-text').textContent;
    frame.contentDocument.body.appendChild(pre);
    frame.contentWindow.print();
    setTimeout(() => frame.remove(), 1000);
  });

  // Sound starts with the user's first key or click, as browsers require.
  let audio = null;
  function startSound() {
    if (audio || !started) return;
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return;
    audio = new Context();
    const size = 2048;
    const node = audio.createScriptProcessor(size, 0, 1);
    const at = Module._malloc(size * 2);
    Module._qv_start_audio(audio.sampleRate, size);
    node.onaudioprocess = event => {
      const out = event.outputBuffer.getChannelData(0);
      Module._qv_render(at, out.length);
      const samples = new Int16Array(Module.HEAPU8.buffer, at, out.length);
      for (let i = 0; i < out.length; ++i) out[i] = samples[i] / 32768;
    };
    node.connect(audio.destination);
    page.audio = { context: audio, node };
    audio.resume().catch(() => {});
    soundButton.textContent = 'Sound on';
    soundButton.classList.add('on');
  }
  soundButton.addEventListener('click', startSound);
  canvas.addEventListener('pointerdown', () => { startSound(); canvas.focus(); });

  window.addEventListener('resize', () => { resize(); });

  // The module: a missing or broken one says so instead of leaving a blank page.
  window.Module = {
    page,
    onRuntimeInitialized() { started = true; resize(); canvas.focus(); requestFrame(); },
    onAbort(what) { fail('Quintaravel could not run: ' + what + '. Reload the page to try again.'); },
    print() {},
    printErr() {},
  };
  window.addEventListener('error', event => {
    if (!started) fail('Quintaravel could not start: ' + (event.message || 'its module did not load') + '.');
  });
  const script = document.createElement('script');
  script.src = 'quintaravel.js';
  script.onerror = () => fail('Quintaravel could not start: its script (quintaravel.js) did not load.');
  document.body.appendChild(script);
  resize();
})();
