// Figures of the web page (scripts/bench web): what a visitor downloads, the
// time from navigation to the first frame beside an empty page with a canvas
// loaded the same way, the browser's CPU at the prompt and during a paced
// spin (beside a page that only changes a cell each animation frame), and the
// page's memory. Headless Chromium, real time, 127.0.0.1.
//   node bench/web_bench.js SITE-FOLDER [RUNS]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { spawn } = require('child_process');
const { Browser } = require('../tests/web/browser.js');
const { loadGlyphs, readScreen } = require('../tests/web/screen.js');

const site = path.resolve(process.argv[2] || 'build-web/site');
const runs = Number(process.argv[3] || 5);
const root = path.join(__dirname, '..');

const spread = values => {
  const sorted = [...values].sort((a, b) => a - b);
  const f = v => (v >= 100 ? v.toFixed(0) : v.toFixed(2));
  return `min ${f(sorted[0])} / median ${f(sorted[Math.floor(sorted.length / 2)])} / max ${f(sorted[sorted.length - 1])}`;
};

function serve(folder) {
  return new Promise((resolve, reject) => {
    const server = spawn(process.execPath, [path.join(root, 'scripts', 'serve-web'), folder], { stdio: ['ignore', 'pipe', 'inherit'] });
    server.stdout.once('data', chunk => resolve({ server, url: chunk.toString().trim() }));
    server.once('exit', code => reject(new Error(`serve-web ended (${code})`)));
  });
}

// The first frame's moment, as the page's clock counts from navigation.
const firstFrameProbe = `(() => {
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    if (window.__firstFrame === undefined) window.__firstFrame = performance.now();
    return put.apply(this, args);
  };
})();`;

async function main() {
  console.log('== the page');
  const files = ['index.html', 'page.js', 'page.css', 'quintaravel.js', 'quintaravel.wasm'];
  let total = 0;
  for (const file of files) {
    const bytes = fs.readFileSync(path.join(site, file));
    const packed = zlib.gzipSync(bytes, { level: 9 }).length;
    total += packed;
    console.log(`${file}: ${bytes.length} bytes, ${packed} gzip-compressed`);
  }
  console.log(`a visitor downloads ${total} bytes compressed (${(total / 1024).toFixed(1)} KB; the bound is 150 KB)`);

  // The baseline: a canvas page whose script, loaded the same way, draws one frame.
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-empty-page-'));
  fs.writeFileSync(path.join(empty, 'index.html'),
    '<!DOCTYPE html><html><head><meta charset="utf-8"><title>empty</title></head><body><canvas id="screen" width="720" height="400"></canvas><script src="page.js"></script></body></html>');
  fs.writeFileSync(path.join(empty, 'page.js'),
    "const s = document.createElement('script'); s.src = 'draw.js'; document.body.appendChild(s);");
  fs.writeFileSync(path.join(empty, 'draw.js'),
    "requestAnimationFrame(() => { const c = document.getElementById('screen').getContext('2d'); c.putImageData(c.createImageData(720, 400), 0, 0); });");
  // A page as small as one that shows a spin can be: a canvas that changes
  // one cell's worth of pixels in each animation frame, and nothing else.
  fs.writeFileSync(path.join(empty, 'beat.html'),
    '<!DOCTYPE html><html><head><meta charset="utf-8"><title>beat</title></head><body><canvas id="screen" width="1067" height="800"></canvas><script>' +
    "const c = document.getElementById('screen').getContext('2d', { alpha: false, desynchronized: true }); let n = 0;" +
    "const beat = () => { const image = c.createImageData(40, 92); new Uint32Array(image.data.buffer).fill(0xFF000000 | (n * 2654435761)); c.putImageData(image, 300 + (n++ % 12) * 40, 400); requestAnimationFrame(beat); };" +
    'requestAnimationFrame(beat);</script></body></html>');

  const page = await serve(site);
  const baseline = await serve(empty);
  const browser = await Browser.launch();
  await browser.call('Page.enable');
  await browser.call('Performance.enable');
  await browser.call('Page.addScriptToEvaluateOnNewDocument', { source: firstFrameProbe });
  // No cache between runs: each is a first visit.
  await browser.call('Network.enable');
  await browser.call('Network.setCacheDisabled', { cacheDisabled: true });

  const firstFrame = async url => {
    await browser.call('Page.navigate', { url: 'about:blank' });
    await browser.call('Page.navigate', { url });
    for (let i = 0; i < 200; ++i) {
      const at = await browser.evaluate('window.__firstFrame').catch(() => undefined);
      if (typeof at === 'number') return at;
      await new Promise(r => setTimeout(r, 25));
    }
    throw new Error(`no frame from ${url}`);
  };
  const pageTimes = [], baseTimes = [];
  for (let i = 0; i < runs; ++i) {
    baseTimes.push(await firstFrame(baseline.url));
    pageTimes.push(await firstFrame(page.url));
  }
  console.log(`navigation to the first frame, ms: the page ${spread(pageTimes)}; an empty canvas page ${spread(baseTimes)}`);
  console.log(`ratio of the medians: ${(pageTimes.sort((a, b) => a - b)[Math.floor(runs / 2)] / baseTimes.sort((a, b) => a - b)[Math.floor(runs / 2)]).toFixed(2)} (the bound is 2)`);

  // CPU: the renderer's main-thread task time over real time.
  const table = loadGlyphs(path.join(site, '..', 'glyphs.bin'));
  const metrics = async () => Object.fromEntries((await browser.call('Performance.getMetrics')).metrics.map(m => [m.name, m.value]));
  const atPrompt = async () => {
    const data = await browser.evaluate(`(() => {
      const d = window.quintaravel.picture.getContext('2d').getImageData(0, 0, 720, 400).data;
      let s = ''; for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
      return btoa(s); })()`);
    return readScreen(Buffer.from(data, 'base64'), table).text.some(l => l.includes('Number of Revolutions'));
  };
  const spinCpu = [], promptCpu = [], heap = [], restCpu = [], restHeap = [];
  for (let i = 0; i < runs; ++i) {
    await firstFrame(baseline.url);
    const e = await metrics();
    await new Promise(r => setTimeout(r, 5000));
    const f = await metrics();
    restCpu.push(100 * (f.TaskDuration - e.TaskDuration) / (f.Timestamp - e.Timestamp));
    restHeap.push(f.JSHeapUsedSize / 1024 / 1024);
  }
  const beatCpu = [];
  for (let i = 0; i < runs; ++i) {
    await firstFrame(baseline.url);
    await browser.call('Page.navigate', { url: baseline.url + 'beat.html' });
    await new Promise(r => setTimeout(r, 500));
    const a = await metrics();
    await new Promise(r => setTimeout(r, 1500));
    const b = await metrics();
    beatCpu.push(100 * (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp));
  }
  for (let i = 0; i < runs; ++i) {
    await firstFrame(page.url);
    const a = await metrics();
    await new Promise(r => setTimeout(r, 1500));
    const b = await metrics();
    spinCpu.push(100 * (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp));
    for (let t = 0; t < 400 && !(await atPrompt()); ++t) await new Promise(r => setTimeout(r, 50));
    await new Promise(r => setTimeout(r, 500));
    const c = await metrics();
    await new Promise(r => setTimeout(r, 5000));
    const d = await metrics();
    promptCpu.push(100 * (d.TaskDuration - c.TaskDuration) / (d.Timestamp - c.Timestamp));
    heap.push(d.JSHeapUsedSize / 1024 / 1024);
  }
  console.log(`the browser's CPU during a paced spin, % of a core: ${spread(spinCpu)} (the bound is 5); a canvas page that changes one cell in each animation frame and does nothing else ${spread(beatCpu)}`);
  console.log(`the browser's CPU at the prompt, % of a core: ${spread(promptCpu)} (the bound is 0.5); an empty canvas page at rest ${spread(restCpu)}`);
  const wasm = await browser.evaluate('Module.HEAPU8.length');
  console.log(`the page's memory: JavaScript heap ${spread(heap)} MB (an empty canvas page's ${spread(restHeap)} MB), the module's memory ${(wasm / 1024 / 1024).toFixed(0)} MB`);

  await browser.close();
  page.server.kill('SIGTERM');
  baseline.server.kill('SIGTERM');
  fs.rmSync(empty, { recursive: true, force: true });
}

main().catch(error => { console.error(error); process.exit(1); });
