// The page in a real browser: headless Chromium loads build-web/site served
// by scripts/serve-web on 127.0.0.1, with the page's clocks frozen and moved
// by the test, types at it, and reads the screen back from the canvas.
//   QV_WEB_SITE   the page's folder (default build-web/site)
//   QV_NATIVE     the native program, to compare the first spin with (optional)
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Browser, chromiumPath } = require('./browser.js');
const virtualClock = require('./virtual_clock.js');
const { loadGlyphs, readScreen } = require('./screen.js');

const root = path.join(__dirname, '..', '..');
const site = path.resolve(process.env.QV_WEB_SITE || path.join(root, 'build-web', 'site'));
const glyphFile = path.join(site, '..', 'glyphs.bin');
// 2026-01-01 12:00:00.00 in the page's time zone (the browser runs in UTC).
const start = Date.UTC(2026, 0, 1, 12, 0, 0);
const prompt = 'Do you wish to spin again? Y/N';

// Bounds in real time, for a busy machine: a test that hangs fails instead.
const limit = { timeout: 240000 };
let browser, table;
const servers = [];

function serve(folder) {
  return new Promise((resolve, reject) => {
    const server = spawn(process.execPath, [path.join(root, 'scripts', 'serve-web'), folder],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    servers.push(server);
    server.stdout.once('data', chunk => resolve(chunk.toString().trim()));
    server.once('exit', code => reject(new Error(`serve-web ended (${code})`)));
  });
}

let url;
before(async () => {
  assert.ok(chromiumPath(), 'Debian\'s chromium is installed');
  assert.ok(fs.existsSync(path.join(site, 'quintaravel.wasm')), `the page is built in ${site}`);
  table = loadGlyphs(glyphFile);
  url = await serve(site);
  browser = await Browser.launch();
  await browser.call('Page.enable');
  await browser.call('Runtime.enable');
  await browser.call('Page.addScriptToEvaluateOnNewDocument', { source: virtualClock(start) });
});

after(async () => {
  if (browser) await browser.close();
  for (const server of servers) server.kill('SIGTERM');
});

async function open(address = url) {
  // From a blank page, so that a page opened again (or with a new #) loads anew.
  await browser.call('Page.navigate', { url: 'about:blank' });
  await browser.call('Page.navigate', { url: address });
  // Real time, bounded: the module compiles on the browser's own threads.
  for (let tries = 0; tries < 300; ++tries) {
    const state = await browser.evaluate(`(() => {
      const m = document.getElementById('message');
      if (m && !m.hidden) return 'message';
      return window.Module && Module.calledRun && window.__qvClock ? 'running' : 'loading';
    })()`).catch(() => 'loading');
    if (state !== 'loading') return state;
    await new Promise(r => setTimeout(r, 100));
  }
  throw new Error('the page neither ran nor said why');
}

const advance = ms => browser.evaluate(`__qvClock.advance(${ms})`);

async function screen() {
  const data = await browser.evaluate(`(() => {
    const d = window.quintaravel.picture.getContext('2d').getImageData(0, 0, 720, 400).data;
    let s = '';
    for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
    return btoa(s);
  })()`);
  const read = readScreen(Buffer.from(data, 'base64'), table);
  assert.strictEqual(read.mismatches, 0, 'every cell is drawn exactly as its glyph and colours make it:\n' + read.text.join('\n'));
  return read;
}

// Moves the page's clock in steps until the screen shows what is looked for.
async function until(what, holds, limitMs = 30000, stepMs = 250) {
  for (let waited = 0; waited <= limitMs; waited += stepMs) {
    const shown = await screen();
    if (holds(shown)) return shown;
    await advance(stepMs);
  }
  assert.fail(`within ${limitMs / 1000} s of the page's time: ${what}\n${(await screen()).text.join('\n')}`);
}
const showsPrompt = s => s.text.some(line => line.includes(prompt));

async function press(code, key, { ctrl = false, keyCode = 0, text = key } = {}) {
  const modifiers = ctrl ? 2 : 0;
  await browser.call('Input.dispatchKeyEvent', { type: 'keyDown', code, key, text, modifiers, windowsVirtualKeyCode: keyCode });
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', code, key, modifiers, windowsVirtualKeyCode: keyCode });
}
async function ctrlKey(code, key, keyCode) {
  await browser.call('Input.dispatchKeyEvent', { type: 'rawKeyDown', code: 'ControlLeft', key: 'Control', modifiers: 2, windowsVirtualKeyCode: 17 });
  await browser.call('Input.dispatchKeyEvent', { type: 'rawKeyDown', code, key, modifiers: 2, windowsVirtualKeyCode: keyCode });
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', code, key, modifiers: 2, windowsVirtualKeyCode: keyCode });
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', code: 'ControlLeft', key: 'Control', windowsVirtualKeyCode: 17 });
}

// The six numbers of the pick and the revolution count, as the screen shows them.
function pick(shown) {
  const revolutions = shown.text.map(l => /Number of Revolutions:\s+(\d+)/.exec(l)).find(Boolean);
  const numbers = shown.text.map(l => l.trim().split(/\s+/)).find(w => w.length === 6 && w.every(n => /^\d+$/.test(n)));
  return { revolutions: revolutions ? Number(revolutions[1]) : null, numbers: numbers ? numbers.map(Number) : null };
}

function checkPick(shown) {
  const { revolutions, numbers } = pick(shown);
  assert.ok(revolutions >= 201 && revolutions <= 400, `revolutions ${revolutions}`);
  assert.ok(numbers, shown.text.join('\n'));
  assert.strictEqual(new Set(numbers).size, 6, `six different numbers: ${numbers}`);
  for (const n of numbers) assert.ok(n >= 1 && n <= 49, `${n} is from 1 to 49`);
}

test('a spin, Y spins again on a cleared screen, N ends and the last screen stays', limit, async () => {
  assert.strictEqual(await open(), 'running');
  const first = await until('the first spin ends at the prompt', showsPrompt);
  assert.ok(first.text.some(l => l.includes('Quintaravel')), 'the title');
  checkPick(first);
  await press('KeyY', 'y', { keyCode: 89 });
  await advance(100);
  const spinning = await screen();
  assert.ok(!showsPrompt(spinning), 'Y starts another spin at once');
  const second = await until('the second spin ends at the prompt', showsPrompt);
  checkPick(second);
  await press('KeyN', 'n', { keyCode: 78 });
  await advance(500);
  assert.strictEqual(await browser.evaluate('document.title'), 'Quintaravel (ended)');
  assert.strictEqual(await browser.evaluate('document.getElementById("again").hidden'), false, 'a way to run again');
  const last = await screen();
  assert.deepStrictEqual(pick(last), pick(second), 'the last pick stays on the screen');
});

test('a key typed during the spin waits in the type-ahead and answers the prompt', limit, async () => {
  assert.strictEqual(await open(), 'running');
  await advance(300);
  await press('KeyN', 'n', { keyCode: 78 });
  for (let waited = 0; waited < 30000; waited += 500) {
    if (await browser.evaluate('document.title') === 'Quintaravel (ended)') break;
    await advance(500);
  }
  assert.strictEqual(await browser.evaluate('document.title'), 'Quintaravel (ended)');
  checkPick(await screen());
});

test('Ctrl+Break ends the spin with the PC\'s break and its key wait', limit, async () => {
  assert.strictEqual(await open(), 'running');
  await advance(500);
  await ctrlKey('Pause', 'Cancel', 3);
  const broken = await until('the break ends the program\'s run', s => s.text.some(l => l.includes('Hit any key to return to system')), 5000);
  assert.ok(!showsPrompt(broken));
  await press('Space', ' ', { keyCode: 32 });
  await advance(500);
  assert.strictEqual(await browser.evaluate('document.title'), 'Quintaravel (ended)');
});

test('Pause holds the spin, and Pause again holds it still, until another key', limit, async () => {
  assert.strictEqual(await open(), 'running');
  await advance(600);
  await press('Pause', 'Pause', { keyCode: 19, text: '' });
  await advance(300);
  const held = (await screen()).text.join('\n');
  await advance(3000);
  assert.strictEqual((await screen()).text.join('\n'), held, 'nothing moves while paused');
  await press('Pause', 'Pause', { keyCode: 19, text: '' });
  await advance(1000);
  assert.strictEqual((await screen()).text.join('\n'), held, 'Pause does not resume, as on the PC');
  await press('Space', ' ', { keyCode: 32 });
  await until('the spin goes on to the prompt', showsPrompt);
});

test('printer echo: Ctrl+PrtSc on and off makes one job of what the screen showed meanwhile', limit, async () => {
  assert.strictEqual(await open(), 'running');
  await ctrlKey('PrintScreen', 'PrintScreen', 44);
  const shown = await until('the spin ends at the prompt', showsPrompt);
  await ctrlKey('PrintScreen', 'PrintScreen', 44);
  await advance(200);
  assert.strictEqual(await browser.evaluate('document.getElementById("job").hidden'), false, 'the job is offered');
  const job = await browser.evaluate('document.getElementById("job-text").textContent');
  const { revolutions, numbers } = pick(shown);
  assert.ok(job.includes(`Number of Revolutions:  ${revolutions}`), job);
  assert.ok(numbers.every(n => job.includes(String(n))), job);
  assert.ok(await browser.evaluate('document.getElementById("job-save").href.startsWith("blob:")'), 'saved as a text file');
});

test('the Ctrl+^ stand-ins: Ctrl+^ b breaks as Ctrl+Break does', limit, async () => {
  assert.strictEqual(await open(), 'running');
  await advance(500);
  const both = 2 | 8;  // Ctrl and Shift
  await browser.call('Input.dispatchKeyEvent', { type: 'rawKeyDown', code: 'ControlLeft', key: 'Control', modifiers: 2, windowsVirtualKeyCode: 17 });
  await browser.call('Input.dispatchKeyEvent', { type: 'rawKeyDown', code: 'ShiftLeft', key: 'Shift', modifiers: both, windowsVirtualKeyCode: 16 });
  await browser.call('Input.dispatchKeyEvent', { type: 'keyDown', code: 'Digit6', key: '^', text: '\u001e', modifiers: both, windowsVirtualKeyCode: 54 });
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', code: 'Digit6', key: '^', modifiers: both, windowsVirtualKeyCode: 54 });
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', code: 'ShiftLeft', key: 'Shift', modifiers: 2, windowsVirtualKeyCode: 16 });
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', code: 'ControlLeft', key: 'Control', windowsVirtualKeyCode: 17 });
  await press('KeyB', 'b', { keyCode: 66 });
  await until('the stand-in breaks the run', s => s.text.some(l => l.includes('Hit any key to return to system')), 5000);
});

test('at the prompt the blinking text turns in the VGA\'s phases and nothing is drawn between them', limit, async () => {
  assert.strictEqual(await open(), 'running');
  await until('the spin ends at the prompt', showsPrompt);
  await advance(1000);
  await browser.evaluate(`(() => {
    window.__qvDrawn = [];
    const show = window.quintaravel.show;
    window.quintaravel.show = (...args) => { window.__qvDrawn.push([__qvClock.now(), ...args.slice(3)]); show(...args); };
  })()`);
  // 100 cursor phases of 8 VGA frames at 70.086 Hz.
  const phase = 8 * 1000 / 70.086;
  await advance(100 * phase);
  const drawn = await browser.evaluate('window.__qvDrawn');
  // The prompt's blinking text turns every 16 frames, the cursor every 8: a
  // draw at most at each cursor phase, within a display frame after it. A
  // draw sends each run of changed cells on its own, all at its moment.
  const draws = new Set(drawn.map(([at]) => Math.round(at))).size;
  assert.ok(draws >= 49 && draws <= 101, `${draws} draws in 100 cursor phases`);
  for (const [at, x, y, w, h] of drawn) {
    assert.ok(at % phase < 1000 / 60 + 1, `drawn at ${at}, not at a phase's start`);
    assert.ok(w > 0 && h > 0 && x + w <= 720 && y + h <= 400);
  }
});

// A spin's frames are drawn as the program makes them, in the task that
// made them, but never two within one display frame (the page's clock
// shows one every 1000/60 ms).
test('a spin is drawn frame by frame, at most once a display frame', limit, async () => {
  assert.strictEqual(await open(url + '#frozen-date'), 'running');
  await browser.evaluate(`(() => {
    window.__qvDrawn = [];
    const show = window.quintaravel.show;
    window.quintaravel.show = (...args) => { window.__qvDrawn.push(__qvClock.now()); show(...args); };
  })()`);
  await advance(1500);
  assert.ok(!showsPrompt(await screen()), 'still spinning');
  // A draw sends each run of changed cells on its own, all at its moment.
  const moments = (await browser.evaluate('window.__qvDrawn')).filter((at, i, all) => i === 0 || at - all[i - 1] > 0.5);
  assert.ok(moments.length >= 60, `${moments.length} draws in 1.5 s of a spin`);
  const frames = moments.map(at => Math.floor(at * 60 / 1000 + 1e-6));
  for (let i = 1; i < frames.length; ++i) {
    assert.ok(frames[i] > frames[i - 1], `draws at ${moments[i - 1]} and ${moments[i]} ms, in one display frame`);
  }
});

// The canvas as the frames left it, part by part, against the same picture
// drawn onto it whole (as a resize draws it): the same, but for a rounding
// of the smooth step's filter at a part's edge.
test('the canvas drawn part by part is the canvas drawn whole', limit, async () => {
  const canvas = `(() => {
    const c = document.getElementById('screen');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
    return btoa(s);
  })()`;
  const compare = async when => {
    const parts = Buffer.from(await browser.evaluate(canvas), 'base64');
    await browser.evaluate(`window.dispatchEvent(new Event('resize'))`);
    const whole = Buffer.from(await browser.evaluate(canvas), 'base64');
    assert.strictEqual(parts.length, whole.length, when);
    let worst = 0, at = -1;
    for (let i = 0; i < parts.length; ++i) {
      const d = Math.abs(parts[i] - whole[i]);
      if (d > worst) { worst = d; at = i; }
    }
    assert.ok(worst <= 1, `${when}: byte ${at} is ${parts[at]} drawn part by part, ${whole[at]} drawn whole`);
  };
  assert.strictEqual(await open(), 'running');
  await until('the spin ends at the prompt', showsPrompt);
  await compare('after the spin');
  // A blink phase's frame, then the cursor's.
  await advance(8 * 1000 / 70.086);
  await compare('after a blink');
});

test('the speaker: the first click turns sound on, and each repeat beeps at its slot\'s pitch', limit, async () => {
  assert.strictEqual(await open(url + '#frozen-date'), 'running');
  assert.match(await browser.evaluate('document.getElementById("sound").textContent'), /Sound off/);
  const box = await browser.evaluate('(() => { const r = document.getElementById("screen").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()');
  for (const type of ['mousePressed', 'mouseReleased']) {
    await browser.call('Input.dispatchMouseEvent', { type, x: box[0], y: box[1], button: 'left', clickCount: 1 });
  }
  assert.strictEqual(await browser.evaluate('document.getElementById("sound").textContent'), 'Sound on');
  await until('the spin ends at the prompt', showsPrompt);
  await advance(500);
  const { rate, samples } = await browser.evaluate('window.__qvAudio');
  // The beeps: runs of sound, each measured by its rising zero crossings.
  const beeps = [];
  let i = 0;
  while (i < samples.length) {
    if (Math.abs(samples[i]) < 0.05) { ++i; continue; }
    let end = i, quiet = 0;
    while (end < samples.length && quiet < 64) { quiet = Math.abs(samples[end]) < 0.05 ? quiet + 1 : 0; ++end; }
    const crossings = [];
    for (let j = i + 1; j < end - quiet; ++j) if (samples[j - 1] < 0 && samples[j] >= 0) crossings.push(j);
    if (crossings.length > 4) {
      const period = (crossings[crossings.length - 1] - crossings[0]) / (crossings.length - 1);
      beeps.push({ at: i / rate, pitch: rate / period, periods: crossings.length - 1, length: (end - quiet - i) / rate });
    }
    i = end;
  }
  assert.ok(beeps.length > 0, 'a spin of this time of day has repeats, and they beep');
  // 450 Hz times the slot (7 to 12), as the timer's divisor makes it.
  const pitches = [7, 8, 9, 10, 11, 12].map(slot => 1193182 / Math.floor(1193180 / (450 * slot)));
  assert.ok(beeps.some(beep => beep.periods >= 20), 'beeps long enough to measure');
  for (const beep of beeps.filter(b => b.periods >= 20)) {
    assert.ok(pitches.some(p => Math.abs(beep.pitch - p) / p < 0.005), `a beep at ${beep.pitch.toFixed(1)} Hz is a slot's pitch`);
    assert.ok(beep.length > 0.001 && beep.length < 0.6, `a beep of ${beep.length} s`);
  }
  for (let k = 1; k < beeps.length; ++k) assert.ok(beeps[k].at > beeps[k - 1].at);
});

test('a hidden tab: the spin goes on at the PC\'s pace, waking once a second, and is shown on return', limit, async () => {
  // The same spin twice (the time of day held), once watched and once hidden from its start.
  assert.strictEqual(await open(url + '#frozen-date'), 'running');
  let watched = 0;
  while (!showsPrompt(await screen())) { await advance(100); watched += 100; assert.ok(watched < 30000); }
  assert.strictEqual(await open(url + '#frozen-date'), 'running');
  await browser.evaluate('__qvClock.setHidden(true)');
  const firedBefore = await browser.evaluate('__qvClock.fired()');
  const drawnBefore = await screen();
  await advance(watched + 2000);
  const wakes = (await browser.evaluate('__qvClock.fired()')) - firedBefore;
  assert.ok(wakes <= (watched + 2000) / 1000 + 4, `${wakes} wakes in ${(watched + 2000) / 1000} s hidden`);
  assert.deepStrictEqual((await screen()).text, drawnBefore.text, 'nothing is drawn while hidden');
  await browser.evaluate('__qvClock.setHidden(false)');
  // The prompt blinks: within a blink phase of the tab's return.
  await until('the spin went on while hidden and its end is shown on return', showsPrompt, 500, 50);
});

test('a spin is the native program\'s for the same time of day, number for number', { ...limit, skip: !process.env.QV_NATIVE && 'QV_NATIVE not set' }, async () => {
  const faketime = ['/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1', '/usr/lib/faketime/libfaketime.so.1'].find(f => fs.existsSync(f));
  assert.ok(faketime, 'libfaketime is installed');
  const native = spawnSync(process.env.QV_NATIVE, [], {
    input: 'n', encoding: 'latin1', timeout: 60000,
    env: { PATH: '/usr/bin:/bin', LD_PRELOAD: faketime, FAKETIME: '2026-01-01 12:00:00', FAKETIME_DONT_FAKE_MONOTONIC: '1', TZ: 'UTC' },
  });
  assert.strictEqual(native.status, 0);
  const lines = native.stdout.split('\r\n');
  assert.strictEqual(await open(url + '#frozen-date'), 'running');
  const first = pick(await until('the first spin ends at the prompt', showsPrompt));
  // Redirected, the spin is one number a line; the title is written again before the count.
  const at = lines.findIndex(l => l.startsWith('Number of Revolutions:'));
  assert.ok(at >= 7, native.stdout);
  const nativeNumbers = lines.slice(at - 7, at - 1).map(l => l.trim());
  const nativeRevolutions = /Number of Revolutions:\s+(\d+)/.exec(lines[at]);
  assert.deepStrictEqual(first, { numbers: nativeNumbers.map(Number), revolutions: Number(nativeRevolutions[1]) });
});

test('a page whose module is missing or corrupt says so instead of staying blank', limit, async () => {
  for (const damage of ['missing', 'corrupt']) {
    const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-site-'));
    for (const file of fs.readdirSync(site)) fs.copyFileSync(path.join(site, file), path.join(copy, file));
    if (damage === 'missing') fs.rmSync(path.join(copy, 'quintaravel.wasm'));
    else fs.writeFileSync(path.join(copy, 'quintaravel.wasm'), Buffer.from('not a module at all'));
    const address = await serve(copy);
    assert.strictEqual(await open(address), 'message', damage);
    const said = await browser.evaluate('document.getElementById("message").textContent');
    assert.match(said, /could not/, `${damage}: ${said}`);
    fs.rmSync(copy, { recursive: true, force: true });
  }
});
