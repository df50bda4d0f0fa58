// The shell page document as other parts of the client rely on it, and the two logo files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { inflateSync } from 'node:zlib';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, sourcePath } from '../support/browser.mjs';

const ui = (name) => readFileSync(sourcePath('ui', name));

let browser;
let page;
before(async () => {
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.setContent('<!doctype html><title>parser</title>');
});
after(() => browser?.close());

// Parses index.html without running anything and answers questions about it.
const inDocument = (fn, arg) => page.evaluate(([html, body, a]) => {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  // eslint-disable-next-line no-new-func
  return new Function('doc', 'arg', body)(doc, a);
}, [ui('index.html').toString('utf8'), `return (${fn.toString()})(doc, arg);`, arg]);

test('the document carries no inline script, style or script URL', async () => {
  const found = await inDocument((doc) => {
    const all = [...doc.querySelectorAll('*')];
    return {
      styleElements: doc.querySelectorAll('style').length,
      styleAttributes: all.filter((e) => e.hasAttribute('style')).map((e) => e.tagName),
      inlineScripts: [...doc.querySelectorAll('script')].filter((s) => !s.src || s.textContent.trim()).length,
      handlers: all.flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
      scriptUrls: all.flatMap((e) => [...e.attributes].filter((a) => /^\s*javascript:/i.test(a.value)).map((a) => a.name)),
      scripts: [...doc.querySelectorAll('script')].map((s) => [s.getAttribute('src'), s.defer]),
      sheets: [...doc.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    };
  });
  assert.deepEqual(found, {
    styleElements: 0, styleAttributes: [], inlineScripts: 0, handlers: [], scriptUrls: [],
    scripts: [['./shell.js', true]], sheets: ['./shell.css'],
  });
});

test('the elements the script and the native side address are in place', async () => {
  const rows = [
    ['html', { lang: 'ru' }],
    ['meta[charset]', { charset: 'utf-8' }],
    ['meta[name=viewport]', { content: 'width=device-width,initial-scale=1' }],
    ['header#toolbar', { class: 'toolbar' }],
    ['#toolbar > div.window-drag:first-child', { 'data-selvan-drag-region': '' }],
    ['nav#tabs', { class: 'tabs', 'aria-label': 'Режим работы', hidden: '' }],
    ['#tabs > button#computer', { type: 'button', 'aria-pressed': 'false' }, 'Компьютер'],
    ['#tabs > button#server', { type: 'button', 'aria-pressed': 'false' }, 'Сервер'],
    ['div#window-controls', { class: 'window-controls', role: 'group', 'aria-label': 'Управление окном', hidden: '' }],
    ['[data-window-action=minimize]', { type: 'button', 'aria-label': 'Свернуть', title: 'Свернуть' }, '−'],
    ['[data-window-action=toggleMaximize]', { type: 'button', 'aria-label': 'Развернуть или восстановить', title: 'Развернуть или восстановить' }, '□'],
    ['[data-window-action=close]', { type: 'button', 'aria-label': 'Закрыть', title: 'Закрыть' }, '×'],
    ['aside#update-strip', { class: 'update-strip', 'aria-label': 'Обновление приложения', hidden: '' }],
    ['#update-strip > span#update-message', { role: 'status' }, ''],
    ['#update-strip > button#update-open', { type: 'button' }, 'Обновить'],
    ['#update-strip > button#update-dismiss', { type: 'button' }, 'Позже'],
    ['main#startup', { 'aria-live': 'polite' }],
    ['#startup > div.notice > svg.startup-logo-filter', { 'aria-hidden': 'true', focusable: 'false', width: '0', height: '0' }],
    ['filter#startup-logo-mask', { x: '0', y: '0', width: '100%', height: '100%', 'color-interpolation-filters': 'sRGB' }],
    ['picture#startup-logo', { 'aria-hidden': 'true', hidden: '' }],
    ['#startup-logo > source', { media: '(prefers-reduced-motion: reduce)', srcset: './loading-logo-static.png' }],
    ['#startup-logo > img', { src: './loading-logo.gif', width: '100', height: '100', alt: '', draggable: 'false' }],
    ['h1#status', {}, 'Открываем «Сельван»'],
    ['p#detail', { hidden: '' }, ''],
    ['div#link-form', { class: 'link-form', hidden: '' }],
    ['label[for=link-email]', {}, 'Почта тестового кабинета'],
    ['input#link-email', { type: 'email', autocomplete: 'email', maxlength: '254', required: '' }],
    ['button#link-request', { type: 'button' }, 'Получить код'],
    ['label[for=link-code]', {}, 'Код из письма'],
    ['input#link-code', { type: 'password', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: '6' }],
    ['p#link-message', { role: 'status', hidden: '' }, ''],
    ['div#providers', { class: 'providers', 'aria-label': 'Способ входа', hidden: '' }],
    ['[data-provider=yandex]', { type: 'button' }, 'Войти через Яндекс'],
    ['[data-provider=vk]', { type: 'button' }, 'Войти через VK'],
    ['[data-provider=mail]', { type: 'button' }, 'Войти через Mail.ru'],
    ['button#browser-sign-in', { type: 'button', class: 'retry', hidden: '' }, 'Войти через браузер'],
    ['button#link-toggle', { type: 'button', class: 'retry', 'aria-controls': 'link-form', 'aria-expanded': 'false', hidden: '' }, 'Привязать тестовый кабинет'],
    ['button#retry', { type: 'button', class: 'retry', hidden: '' }, 'Повторить запуск'],
  ];
  const found = await inDocument((doc, list) => list.map(([sel, attrs]) => {
    const el = doc.querySelector(sel);
    if (!el) return null;
    return [Object.fromEntries(Object.keys(attrs).map((k) => [k, el.getAttribute(k)])), el.textContent.trim()];
  }), rows);
  rows.forEach(([sel, attrs, text], i) => {
    assert.ok(found[i], `${sel} is missing`);
    assert.deepEqual(found[i][0], attrs, sel);
    if (text !== undefined) assert.equal(found[i][1], text, sel);
  });
  const order = await inDocument((doc) => ({
    body: [...doc.body.children].map((e) => e.id),
    notice: [...doc.querySelector('.notice').children].map((e) => e.id || e.getAttribute('class')),
    form: [...doc.getElementById('link-form').children].map((e) => e.id || e.getAttribute('for')),
    title: doc.title,
    buttons: [...doc.querySelectorAll('button')].filter((b) => b.getAttribute('type') !== 'button').length,
  }));
  assert.deepEqual(order, {
    body: ['toolbar', 'update-strip', 'startup'],
    notice: ['startup-logo-filter', 'startup-logo', 'status', 'detail', 'link-form', 'providers', 'browser-sign-in', 'link-toggle', 'retry'],
    form: ['link-email', 'link-email', 'link-request', 'link-code', 'link-code', 'link-message'],
    title: 'Сельван Preview',
    buttons: 0,
  });
});

test('the logo filter turns luminance into the mask in the listed order', async () => {
  const primitives = await inDocument((doc) => [...doc.getElementById('startup-logo-mask').children].map((p) => ({
    tag: p.tagName,
    attrs: Object.fromEntries([...p.attributes].map((a) => [a.name, a.value])),
    children: [...p.children].map((c) => ({ tag: c.tagName, attrs: Object.fromEntries([...c.attributes].map((a) => [a.name, a.value])) })),
  })));
  assert.deepEqual(primitives, [
    { tag: 'feColorMatrix', attrs: { in: 'SourceGraphic', type: 'luminanceToAlpha', result: 'luma' }, children: [] },
    {
      tag: 'feComponentTransfer', attrs: { in: 'luma', result: 'mask' },
      children: [{ tag: 'feFuncA', attrs: { type: 'linear', slope: '1.103896103896104', intercept: '-0.103896103896104' } }],
    },
    { tag: 'feComposite', attrs: { in: 'mask', in2: 'SourceAlpha', operator: 'in', result: 'masked-source' }, children: [] },
    { tag: 'feFlood', attrs: { result: 'fill' }, children: [] },
    { tag: 'feComposite', attrs: { in: 'fill', in2: 'masked-source', operator: 'in' }, children: [] },
  ]);
});

// GIF89a: https://www.w3.org/Graphics/GIF/spec-gif89a.txt
function readGif(buf) {
  assert.equal(buf.subarray(0, 6).toString('latin1'), 'GIF89a');
  const info = { width: buf.readUInt16LE(6), height: buf.readUInt16LE(8), globalColours: 0, palette: [], loop: null, frames: [] };
  const packed = buf[10];
  let pos = 13;
  const readPalette = (count) => Array.from({ length: count }, (_, i) => [...buf.subarray(pos + 3 * i, pos + 3 * i + 3)]);
  if (packed & 0x80) {
    info.globalColours = 2 ** ((packed & 7) + 1);
    info.palette = readPalette(info.globalColours);
    pos += 3 * info.globalColours;
  }
  const readBlocks = () => {
    const parts = [];
    while (buf[pos] !== 0) {
      parts.push(buf.subarray(pos + 1, pos + 1 + buf[pos]));
      pos += buf[pos] + 1;
    }
    pos += 1;
    return Buffer.concat(parts);
  };
  const skipBlocks = () => { readBlocks(); };
  let delay = null;
  let control = null;
  for (;;) {
    const kind = buf[pos];
    if (kind === 0x3b) break;
    if (kind === 0x21) {
      const label = buf[pos + 1];
      pos += 2;
      if (label === 0xf9) {
        delay = buf.readUInt16LE(pos + 2);
        control = { disposal: (buf[pos + 1] >> 2) & 7, transparent: (buf[pos + 1] & 1) === 1 };
      }
      if (label === 0xff && buf.subarray(pos + 1, pos + 12).toString('latin1') === 'NETSCAPE2.0') {
        info.loop = buf.readUInt16LE(pos + 14);
      }
      skipBlocks();
    } else if (kind === 0x2c) {
      const frame = {
        left: buf.readUInt16LE(pos + 1), top: buf.readUInt16LE(pos + 3),
        width: buf.readUInt16LE(pos + 5), height: buf.readUInt16LE(pos + 7), delay, control, palette: info.palette,
      };
      const local = buf[pos + 9];
      pos += 10;
      if (local & 0x80) {
        frame.palette = readPalette(2 ** ((local & 7) + 1));
        pos += 3 * frame.palette.length;
      }
      frame.minCodeSize = buf[pos];
      pos += 1;
      frame.data = readBlocks();
      info.frames.push(frame);
      delay = null;
      control = null;
    } else {
      throw new Error(`unexpected block 0x${kind.toString(16)} at ${pos}`);
    }
  }
  return info;
}

test('the animated logo: 100 x 100, 32 full frames, 4.29 s a cycle, looping forever', () => {
  const gif = readGif(ui('loading-logo.gif'));
  assert.deepEqual([gif.width, gif.height, gif.globalColours, gif.loop], [100, 100, 256, 0]);
  assert.equal(gif.frames.length, 32);
  const delays = gif.frames.map((f) => f.delay);
  assert.deepEqual(delays, [...Array(26).fill(8), 25, 160, 9, 9, 9, 9]);
  assert.equal(delays.reduce((a, b) => a + b, 0), 429);
  assert.ok(gif.frames.every((f) => f.left === 0 && f.top === 0 && f.width === 100 && f.height === 100));
});

// The variable-length LZW of GIF89a appendix F: codes packed least significant bit first,
// the code width growing one code after the table reaches its power of two.
function lzwDecode(minCodeSize, data) {
  const clear = 1 << minCodeSize;
  const end = clear + 1;
  let table;
  let width;
  const reset = () => {
    table = Array.from({ length: clear }, (_, i) => [i]);
    table.push(null, null);
    width = minCodeSize + 1;
  };
  reset();
  const out = [];
  let prev = null;
  let bit = 0;
  for (;;) {
    if (bit + width > data.length * 8) throw new Error('LZW data ends without an end code');
    let code = 0;
    for (let i = 0; i < width; i += 1, bit += 1) code |= ((data[bit >> 3] >> (bit & 7)) & 1) << i;
    if (code === clear) {
      reset();
      prev = null;
      continue;
    }
    if (code === end) return out;
    let entry;
    if (code < table.length && table[code]) entry = table[code];
    else if (code === table.length && prev) entry = prev.concat(prev[0]);
    else throw new Error(`bad LZW code ${code}`);
    for (const v of entry) out.push(v);
    if (prev && table.length < 4096) {
      table.push(prev.concat(entry[0]));
      if (table.length === 1 << width && width < 12) width += 1;
    }
    prev = entry;
  }
}

test('the animated logo assembles the mark from one tile, holds it and clears it, light on near-black', () => {
  const gif = readGif(ui('loading-logo.gif'));
  // Rec. 709 luma, the weights of luminanceToAlpha (Filter Effects 1 §9.6).
  const luma = ([r, g, b]) => 0.2125 * r + 0.7154 * g + 0.0721 * b;
  const THRESHOLD = 24; // at or below it the page's logo mask is fully transparent
  const frames = gif.frames.map((f, n) => {
    const indices = lzwDecode(f.minCodeSize, f.data);
    assert.equal(indices.length, 100 * 100, `frame ${n} covers the picture`);
    assert.deepEqual(f.control, { disposal: f.control.disposal, transparent: false }, `frame ${n} is opaque`);
    const levels = indices.map((i) => luma(f.palette[i]));
    return {
      lit: levels.filter((v) => v > THRESHOLD).length,
      brightest: Math.max(...levels),
      darkest: Math.min(...levels),
      corner: levels[0],
    };
  });
  frames.forEach((f, n) => assert.ok(f.corner <= THRESHOLD && f.darkest <= THRESHOLD, `frame ${n}: the ground is near-black`));
  // Frames 1-26 add a tile each, frame 27 completes the mark and frame 28 holds it.
  assert.ok(frames[0].lit > 0 && frames[0].lit * 20 < frames[26].lit, `first tile ${frames[0].lit}, mark ${frames[26].lit}`);
  for (let n = 1; n <= 26; n += 1) assert.ok(frames[n].lit > frames[n - 1].lit, `frame ${n + 1} adds to the mark`);
  assert.equal(frames[27].lit, frames[26].lit);
  assert.ok(frames[27].brightest >= 200, 'the complete mark is light');
  // The last four frames clear it, the final one to nothing the mask would show.
  for (let n = 28; n <= 31; n += 1) assert.ok(frames[n].brightest < frames[n - 1].brightest, `frame ${n + 1} fades`);
  assert.equal(frames[31].lit, 0);
});

// PNG: https://www.w3.org/TR/png-3/
test('the still logo: 256 x 256 RGBA, light on transparent', () => {
  const png = ui('loading-logo-static.png');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let pos = 8;
  let header = null;
  const idat = [];
  while (pos < png.length) {
    const length = png.readUInt32BE(pos);
    const type = png.subarray(pos + 4, pos + 8).toString('latin1');
    const data = png.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') header = { width: data.readUInt32BE(0), height: data.readUInt32BE(4), depth: data[8], colour: data[9], interlace: data[12] };
    if (type === 'IDAT') idat.push(data);
    pos += 12 + length;
  }
  assert.deepEqual(header, { width: 256, height: 256, depth: 8, colour: 6, interlace: 0 });
  const raw = inflateSync(Buffer.concat(idat));
  assert.equal(raw.length, 256 * (1 + 256 * 4));
  // Rows are unfiltered: read alpha and brightness directly.
  let opaque = 0;
  let transparent = 0;
  for (let y = 0; y < 256; y += 1) {
    assert.equal(raw[y * 1025], 0);
    for (let x = 0; x < 256; x += 1) {
      const p = y * 1025 + 1 + x * 4;
      if (raw[p + 3] === 255) {
        opaque += 1;
        assert.ok(raw[p] >= 200 && raw[p + 1] >= 200 && raw[p + 2] >= 200, 'mark pixels are light');
      } else if (raw[p + 3] === 0) {
        transparent += 1;
      }
    }
  }
  assert.equal(raw[1 + 3], 0, 'the corner is transparent');
  assert.ok(opaque > 256 * 256 * 0.2 && transparent > 256 * 256 * 0.3, `opaque ${opaque}, transparent ${transparent}`);
});

test('the logos in ui/ are what the generator draws', () => {
  const out = mkdtempSync(path.join(os.tmpdir(), 'selvan-logo-'));
  try {
    execFileSync('python3', ['-B', sourcePath('tools', 'logo', 'make_logo.py'), out]);
    for (const name of ['loading-logo.gif', 'loading-logo-static.png']) {
      assert.ok(readFileSync(path.join(out, name)).equals(ui(name)), `${name} differs from the generator's output`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
