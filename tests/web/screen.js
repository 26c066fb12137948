// The canvas's VGA picture read back as the 80 x 25 cells it shows, each
// checked pixel for pixel against the picture those cells make by the
// window's rules (the glyph table, the ninth column, the palette, the
// cursor's scan lines).
'use strict';
const fs = require('fs');

const palette = [
  0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
  0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
];
const columns = 80, rows = 25, cellWidth = 9, cellHeight = 16, width = columns * cellWidth;

function loadGlyphs(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length !== 256 * 16) throw new Error(`${file}: not a glyph table`);
  const glyphs = [];
  const byMask = new Map();
  for (let code = 0; code < 256; ++code) {
    const glyph = bytes.subarray(code * 16, code * 16 + 16);
    glyphs.push(glyph);
    const key = Buffer.from(glyph).toString('hex');
    if (!byMask.has(key)) byMask.set(key, code);
  }
  return { glyphs, byMask };
}

// The cell's pixel at column x (0-8) and row y: lit or not.
function lit(glyphs, code, x, y) {
  if (x < 8) return (glyphs[code][y] & (0x80 >> x)) !== 0;
  return code >= 0xC0 && code <= 0xDF && (glyphs[code][y] & 1) !== 0;
}

// pixels: RGBA bytes of the 720 x 400 picture. Returns { text: [25 strings],
// cells: [{code, fg, bg}], mismatches } where text holds codes below 128 as
// characters and others as '?'.
function readScreen(pixels, table) {
  const rgb = (x, y) => {
    const at = (y * width + x) * 4;
    return (pixels[at] << 16) | (pixels[at + 1] << 8) | pixels[at + 2];
  };
  const cells = [];
  const text = [];
  let mismatches = 0;
  for (let row = 0; row < rows; ++row) {
    let line = '';
    for (let column = 0; column < columns; ++column) {
      const x0 = column * cellWidth, y0 = row * cellHeight;
      const colours = new Map();
      for (let y = 0; y < cellHeight; ++y) for (let x = 0; x < cellWidth; ++x) {
        const c = rgb(x0 + x, y0 + y);
        colours.set(c, (colours.get(c) || 0) + 1);
      }
      let cell = null;
      const list = [...colours.keys()];
      if (list.length === 1) {
        cell = { code: 0x20, fg: list[0], bg: list[0] };
      } else if (list.length === 2) {
        for (const [fg, bg] of [[list[0], list[1]], [list[1], list[0]]]) {
          const mask = Buffer.alloc(16);
          for (let y = 0; y < cellHeight; ++y) {
            let bits = 0;
            for (let x = 0; x < 8; ++x) if (rgb(x0 + x, y0 + y) === fg) bits |= 0x80 >> x;
            mask[y] = bits;
          }
          const code = table.byMask.get(mask.toString('hex'));
          if (code !== undefined && (!cell || (code >= 0x20 && code < 0x7F))) cell = { code, fg, bg };
        }
        // The cursor: whole scan lines in the cell's foreground over its glyph.
        for (const [fg, bg] of cell ? [] : [[list[0], list[1]], [list[1], list[0]]]) {
          const lines = [];
          for (let y = 0; y < cellHeight; ++y) {
            let full = true;
            for (let x = 0; x < cellWidth; ++x) if (rgb(x0 + x, y0 + y) !== fg) full = false;
            if (full) lines.push(y);
          }
          if (lines.length === 0) continue;
          for (let code = 0; code < 256 && !cell; ++code) {
            let same = true;
            for (let y = 0; y < cellHeight && same; ++y) {
              if (lines.includes(y)) continue;
              for (let x = 0; x < cellWidth; ++x) if ((rgb(x0 + x, y0 + y) === fg) !== lit(table.glyphs, code, x, y)) { same = false; break; }
            }
            if (same) cell = { code, fg, bg, cursor: lines };
          }
        }
      }
      if (!cell || !palette.includes(cell.fg) || !palette.includes(cell.bg)) {
        ++mismatches;
        cells.push(null);
        line += '\u0000';
        continue;
      }
      // Every pixel, the ninth column included, as the cells make it.
      let same = true;
      for (let y = 0; y < cellHeight && same; ++y) for (let x = 0; x < cellWidth; ++x) {
        const on = lit(table.glyphs, cell.code, x, y) || (cell.cursor !== undefined && cell.cursor.includes(y));
        if (rgb(x0 + x, y0 + y) !== (on ? cell.fg : cell.bg)) { same = false; break; }
      }
      if (!same) ++mismatches;
      cells.push(cell);
      line += cell.code >= 0x20 && cell.code < 0x7F ? String.fromCharCode(cell.code) : cell.code === 0 ? ' ' : '?';
    }
    text.push(line);
  }
  return { text, cells, mismatches };
}

module.exports = { loadGlyphs, readScreen, palette };
