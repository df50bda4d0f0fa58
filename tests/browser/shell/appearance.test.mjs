// The appearance page function, the palettes it selects, the window buttons, the logo under
// reduced motion and the page's security policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  fileBrowser, openShell, snap, settle, colorOf, hex, stand, visibleSet, WINDOWS_UA, screenshotPath,
} from './harness.mjs';

let browser;
before(async () => { browser = await fileBrowser(); });
after(() => browser?.close());

const FAILED = snap({ phase: 'failed', tab: 'computer', title: 'Не удалось запустить «Компьютер»', detail: 'exit status: 1' });
const rootAttributes = (page) => page.evaluate(() =>
  Object.fromEntries(['data-theme', 'data-skin', 'data-tone', 'data-glass'].map((a) => [a, document.documentElement.getAttribute(a)])));
const prefs = (o) => ({ skin: 'dsh', theme: 'system', tone: 'blue', glass: false, motion: true, chatSurface: 'panel', ...o });

test('apply sets the root attributes that choose the palette', async (t) => {
  const { page } = await openShell(t, browser, { answers: { desktop_status: { value: FAILED } } });
  await settle(page);
  assert.deepEqual(await rootAttributes(page),
    { 'data-theme': null, 'data-skin': null, 'data-tone': null, 'data-glass': null }, 'nothing before the first call');
  // Applied in sequence on one page: each call must replace what the previous one set.
  const steps = [
    { arg: 'null', want: { 'data-theme': null, 'data-skin': 'dsh', 'data-tone': 'blue', 'data-glass': 'false' } },
    { arg: JSON.stringify(prefs({ skin: 'liquid', theme: 'dark', tone: 'rose', glass: true })),
      want: { 'data-theme': 'dark', 'data-skin': 'liquid', 'data-tone': 'rose', 'data-glass': 'true' } },
    { arg: JSON.stringify(prefs({ skin: 'liquid', theme: 'system', tone: 'sage', glass: true })),
      want: { 'data-theme': null, 'data-skin': 'liquid', 'data-tone': 'sage', 'data-glass': 'true' } },
    { arg: JSON.stringify(prefs({ theme: 'light', tone: 'graphite' })),
      want: { 'data-theme': 'light', 'data-skin': 'dsh', 'data-tone': 'graphite', 'data-glass': 'false' } },
    { arg: 'null', want: { 'data-theme': null, 'data-skin': 'dsh', 'data-tone': 'blue', 'data-glass': 'false' } },
    { arg: JSON.stringify(prefs({ theme: 'sepia', skin: 'paper', tone: 'ink' })),
      want: { 'data-theme': 'sepia', 'data-skin': 'paper', 'data-tone': 'ink', 'data-glass': 'false' } },
    { arg: '', want: { 'data-theme': null, 'data-skin': 'dsh', 'data-tone': 'blue', 'data-glass': 'false' } },
  ];
  for (const s of steps) {
    // The very script the appearance controller evaluates in the page.
    await page.evaluate(`window.svDesktopAppearance?.apply(${s.arg})`);
    assert.deepEqual(await rootAttributes(page), s.want, `apply(${s.arg})`);
  }
});

const mix = (a, b, p = 0.65) => hex(a).map((v, i) => (i === 3 ? 255 : Math.round(v * p + hex(b)[i] * (1 - p))));
const near = (actual, expected, what) => {
  assert.ok(actual.every((v, i) => Math.abs(v - expected[i]) <= 1), `${what}: ${actual} vs ${expected}`);
};

const paletteCases = [
  { name: 'light', prefs: null, scheme: 'light', toolbar: hex('#fafafa'), selected: '#e7e7e9', text: '#16181c', background: '#fff', logo: '#1b1b1c' },
  { name: 'dark theme on a light system', prefs: prefs({ theme: 'dark' }), scheme: 'light', toolbar: hex('#1b1b1c'), selected: '#383838', text: '#ededee', background: '#161617', logo: '#fef7ee' },
  { name: 'system theme on a dark system', prefs: prefs({ theme: 'system' }), scheme: 'dark', toolbar: hex('#1b1b1c'), selected: '#383838', text: '#ededee', background: '#161617', logo: '#fef7ee' },
  { name: 'light theme on a dark system', prefs: prefs({ theme: 'light' }), scheme: 'dark', toolbar: hex('#fafafa'), selected: '#e7e7e9', text: '#16181c', background: '#fff', logo: '#1b1b1c' },
  { name: 'glass without the liquid skin', prefs: prefs({ theme: 'light', glass: true, tone: 'sage' }), scheme: 'light', toolbar: hex('#fafafa'), selected: '#e7e7e9', text: '#16181c' },
  { name: 'liquid light sage', prefs: prefs({ skin: 'liquid', theme: 'light', tone: 'sage' }), scheme: 'light', toolbar: hex('#f1f5fa'), selected: '#e3ecf7', text: '#16181c', background: '#fff', glow: '#afcbbd' },
  { name: 'liquid dark sage', prefs: prefs({ skin: 'liquid', theme: 'dark', tone: 'sage' }), scheme: 'light', toolbar: hex('#1c2b40'), selected: '#2c425d', text: '#ededee', background: '#161617', logo: '#fef7ee', glow: '#33594e' },
  { name: 'liquid system blue on a dark system', prefs: prefs({ skin: 'liquid', tone: 'blue' }), scheme: 'dark', toolbar: hex('#1c2b40'), selected: '#2c425d', glow: '#355785' },
  { name: 'liquid glass blue', prefs: prefs({ skin: 'liquid', theme: 'light', tone: 'blue', glass: true }), scheme: 'light', toolbar: mix('#f1f5fa', '#b4cfed'), selected: '#e3ecf7', glow: '#b4cfed' },
  { name: 'liquid glass sage', prefs: prefs({ skin: 'liquid', theme: 'light', tone: 'sage', glass: true }), scheme: 'light', toolbar: mix('#f1f5fa', '#afcbbd') },
  { name: 'liquid glass lagoon on a dark system', prefs: prefs({ skin: 'liquid', tone: 'lagoon', glass: true }), scheme: 'dark', toolbar: mix('#1c2b40', '#1c484d') },
  { name: 'liquid glass aurora dark', prefs: prefs({ skin: 'liquid', theme: 'dark', tone: 'aurora', glass: true }), scheme: 'light', toolbar: mix('#1c2b40', '#355785') },
  { name: 'liquid glass, reduced transparency', prefs: prefs({ skin: 'liquid', theme: 'light', tone: 'sage', glass: true }), scheme: 'light', reducedTransparency: true, toolbar: hex('#f1f5fa') },
  { name: 'liquid glass dark, reduced transparency', prefs: prefs({ skin: 'liquid', theme: 'dark', tone: 'peach', glass: true }), scheme: 'light', reducedTransparency: true, toolbar: hex('#1c2b40') },
];

test('the palette follows theme, system preference, skin, tone and glass', async (t) => {
  for (const c of paletteCases) {
    await t.test(c.name, async (tt) => {
      const { page, context } = await openShell(tt, browser, {
        colorScheme: c.scheme,
        own: Boolean(c.reducedTransparency),
        answers: { desktop_status: { value: FAILED } },
      });
      await settle(page);
      if (c.reducedTransparency) {
        const cdp = await context.newCDPSession(page);
        await cdp.send('Emulation.setEmulatedMedia', {
          features: [
            { name: 'prefers-color-scheme', value: c.scheme },
            { name: 'prefers-reduced-transparency', value: 'reduce' },
          ],
        });
      }
      await page.evaluate(`window.svDesktopAppearance?.apply(${JSON.stringify(c.prefs)})`);
      near(await colorOf(page, '#toolbar', 'backgroundColor'), c.toolbar, 'toolbar');
      near(await colorOf(page, '#update-strip', 'backgroundColor'), c.toolbar, 'update strip');
      if (c.selected) {
        near(await colorOf(page, '#computer', 'backgroundColor'), hex(c.selected), 'pressed tab');
        near(await colorOf(page, '#server', 'backgroundColor'), [0, 0, 0, 0], 'other tab');
      }
      if (c.text) near(await colorOf(page, '#computer', 'color'), hex(c.text), 'pressed tab text');
      if (c.background) near(await colorOf(page, 'body', 'backgroundColor'), hex(c.background), 'page');
      if (c.logo) near(await colorOf(page, '.startup-logo-filter feFlood', 'floodColor'), hex(c.logo), 'logo colour');
      if (c.glow) near(await colorOf(page, ':root', '--liquid-glow'), hex(c.glow), 'glow');
      await page.screenshot({ path: screenshotPath('palette-' + c.name.replace(/[^a-z]+/gi, '-')) });
    });
  }
});

test('glass gives way to the plain panel under forced colours', async (t) => {
  const { page } = await openShell(t, browser, { answers: { desktop_status: { value: FAILED } } });
  await settle(page);
  await page.evaluate(`window.svDesktopAppearance?.apply(${JSON.stringify(prefs({ skin: 'liquid', theme: 'light', tone: 'sage', glass: true }))})`);
  near(await colorOf(page, ':root', '--toolbar'), mix('#f1f5fa', '#afcbbd'), 'glass');
  await page.emulateMedia({ forcedColors: 'active' });
  // Forced colours repaint the toolbar with system colours; the palette's own choice is the variable.
  near(await colorOf(page, ':root', '--toolbar'), hex('#f1f5fa'), 'forced colours');
});

test('window buttons show on Windows only, each calling its window operation', async (t) => {
  await t.test('Windows', async (tt) => {
    const { page } = await openShell(tt, browser, { userAgent: WINDOWS_UA, answers: { desktop_status: { value: FAILED } } });
    await settle(page);
    assert.ok((await visibleSet(page)).includes('window-controls'));
    for (const op of ['minimize', 'toggleMaximize', 'close']) {
      await page.click(`[data-window-action="${op}"]`);
    }
    assert.deepEqual((await stand(page)).windowCalls, ['minimize', 'toggleMaximize', 'close']);
    await page.hover('[data-window-action="close"]');
    near(await colorOf(page, '[data-window-action="close"]', 'backgroundColor'), hex('#c42b1c'), 'close hover');
    near(await colorOf(page, '[data-window-action="close"]', 'color'), hex('#fff'), 'close hover text');
    await page.hover('[data-window-action="minimize"]');
    near(await colorOf(page, '[data-window-action="minimize"]', 'backgroundColor'), hex('#e7e7e9'), 'button hover');
    // An unpressed tab on hover: the selected colour 40 % towards transparent.
    await page.hover('#server');
    near(await colorOf(page, '#server', 'backgroundColor'), [231, 231, 233, Math.round(255 * 0.6)], 'tab hover');
    const commands = await page.evaluate(() => window.__stand.calls.map((c) => c.name));
    assert.ok(!commands.some((n) => n.includes('window')), 'window buttons are not commands');
  });
  await t.test('Windows, narrow window', async (tt) => {
    const { page } = await openShell(tt, browser, {
      userAgent: WINDOWS_UA, viewport: { width: 420, height: 500 }, answers: { desktop_status: { value: FAILED } },
    });
    await settle(page);
    const columns = await page.evaluate(() => getComputedStyle(document.getElementById('toolbar')).gridTemplateColumns.split(' ').length);
    assert.equal(columns, 2);
    const boxes = await page.evaluate(() => ['tabs', 'window-controls'].map((id) => document.getElementById(id).getBoundingClientRect()).map((r) => [r.left, r.right]));
    assert.ok(boxes[0][1] <= boxes[1][0], `tabs ${boxes[0]} overlap the buttons ${boxes[1]}`);
  });
  await t.test('Linux', async (tt) => {
    const { page } = await openShell(tt, browser, { answers: { desktop_status: { value: FAILED } } });
    await settle(page);
    assert.ok(!(await visibleSet(page)).includes('window-controls'));
  });
});

test('the still logo replaces the animation under reduced motion, in the same box', async (t) => {
  for (const c of [
    { motion: 'no-preference', file: '/loading-logo.gif', natural: 100 },
    { motion: 'reduce', file: '/loading-logo-static.png', natural: 256 },
  ]) {
    await t.test(c.motion, async (tt) => {
      const { page } = await openShell(tt, browser, {
        reducedMotion: c.motion,
        answers: { desktop_status: { value: snap({ phase: 'starting', title: 'Запускаем «Компьютер»' }) } },
      });
      await settle(page);
      await page.evaluate(() => document.querySelector('#startup-logo img').decode());
      const img = await page.evaluate(() => {
        const el = document.querySelector('#startup-logo img');
        const r = el.getBoundingClientRect();
        return { src: new URL(el.currentSrc).pathname, natural: el.naturalWidth, w: r.width, h: r.height };
      });
      assert.deepEqual(img, { src: c.file, natural: c.natural, w: 100, h: 100 });
      await page.screenshot({ path: screenshotPath('logo-' + c.motion) });
    });
  }
});

test('the page runs under its security policy without a violation', async (t) => {
  const { page, report, server } = await openShell(t, browser, {
    userAgent: WINDOWS_UA,
    answers: {
      desktop_status: { value: snap({ phase: 'starting', title: 'Запускаем «Компьютер»' }) },
      desktop_check_update: { value: '2.4.0' },
      desktop_sign_in: { value: snap({ phase: 'auth-sign-in', title: 'Войдите', link_available: true }) },
      desktop_select_tab: { value: snap({ phase: 'auth-sign-in', title: 'Войдите', link_available: true }) },
    },
  });
  await settle(page);
  await page.clock.runFor(400);
  await page.click('#server');
  await settle(page);
  await page.click('#link-toggle');
  await page.fill('#link-email', 'user@example.com');
  await page.click('#link-request');
  await page.evaluate(`window.svDesktopAppearance?.apply(${JSON.stringify(prefs({ skin: 'liquid', theme: 'dark', glass: true }))})`);
  await page.click('#update-open');
  await page.click('[data-window-action="minimize"]');
  await settle(page);
  assert.deepEqual(report, { violations: [], consoleErrors: [], pageErrors: [] });
  assert.ok(server.requests.includes('/shell.js') && server.requests.includes('/shell.css'));

  // The listener does see violations: an inline style attribute is refused by this policy.
  await page.evaluate(() => document.body.setAttribute('style', 'color: red'));
  await settle(page);
  assert.ok(report.violations.length > 0 || report.consoleErrors.length > 0, 'no violation reported for an inline style');
});

// Reads the pixels of a PNG screenshot by decoding it in a blank page of the same browser.
async function pixelsOf(png) {
  const decoder = await browser.newPage();
  try {
    return await decoder.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return [...ctx.getImageData(0, 0, canvas.width, canvas.height).data];
    }, png.toString('base64'));
  } finally {
    await decoder.close();
  }
}

test('the logo is drawn in the theme\'s logo colour through its luminance mask', async (t) => {
  const cases = [
    { name: 'light', prefs: null, scheme: 'light', background: '#fff', logo: '#1b1b1c' },
    { name: 'dark theme', prefs: prefs({ theme: 'dark' }), scheme: 'light', background: '#161617', logo: '#fef7ee' },
    { name: 'liquid on a dark system', prefs: prefs({ skin: 'liquid', tone: 'sage', glass: true }), scheme: 'dark', background: '#161617', logo: '#fef7ee' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      // The still logo, so that no animation frame decides what is seen. A page of its own: the
      // picture is the point here, drawn from its first frame.
      const { page } = await openShell(tt, browser, {
        own: true,
        reducedMotion: 'reduce',
        colorScheme: c.scheme,
        answers: { desktop_status: { value: snap({ phase: 'starting', title: 'Запускаем «Компьютер»' }) } },
      });
      await settle(page);
      await page.evaluate(`window.svDesktopAppearance?.apply(${JSON.stringify(c.prefs)})`);
      await page.evaluate(() => document.querySelector('#startup-logo img').decode());
      const shot = await page.locator('#startup-logo img').screenshot();
      const data = await pixelsOf(shot);
      const bg = hex(c.background);
      const logo = hex(c.logo);
      // Each pixel is the page background covered by the logo colour at some opacity t.
      let mostlyLogo = 0;
      let strongest = 0;
      for (let i = 0; i < data.length; i += 4) {
        const ts = [0, 1, 2].map((k) => (data[i + k] - bg[k]) / (logo[k] - bg[k]));
        const tMean = (ts[0] + ts[1] + ts[2]) / 3;
        for (let k = 0; k < 3; k += 1) {
          const expected = bg[k] + tMean * (logo[k] - bg[k]);
          assert.ok(Math.abs(data[i + k] - expected) <= 4,
            `pixel ${i / 4} [${data.slice(i, i + 3)}] is not a mix of ${c.background} and ${c.logo}`);
        }
        if (tMean > 0.85) mostlyLogo += 1;
        strongest = Math.max(strongest, tMean);
      }
      const total = data.length / 4;
      assert.equal(total, 100 * 100);
      assert.ok(strongest > 0.9, `strongest ${strongest}`);
      assert.ok(mostlyLogo > total * 0.15 && mostlyLogo < total * 0.8, `${mostlyLogo} of ${total} pixels show the logo`);
      // The transparent corners of the mark stay the page.
      assert.deepEqual(data.slice(0, 3), bg.slice(0, 3));
    });
  }
});
