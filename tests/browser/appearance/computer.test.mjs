// The appearance script of the computer pane on the stand-in agent core page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, startServer } from '../support/browser.mjs';
import { paneScript, paintScript, prefs, record, coreRoot } from './support.mjs';

let browser;
let server;
before(async () => {
  browser = await sharedBrowser();
  server = await startServer({ root: coreRoot });
});
after(async () => {
  await server?.close();
  await browser?.close();
});

// A page of the stand-in core with the pane's script injected as the client injects it.
async function openCore(t, { initial, colorScheme = 'light', coreDark = false, origin = server.origin, url } = {}) {
  const context = await browser.browser.newContext({ colorScheme, viewport: { width: 1100, height: 720 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e.message || e)));
  if (coreDark) await page.addInitScript(() => localStorage.setItem('dsh-stand-in-dark', '1'));
  await page.addInitScript({ content: paneScript('computer', origin, initial) });
  await page.goto(url || server.url('/'));
  return { page, context, errors };
}

const rootState = (page) => page.evaluate(() => {
  const root = document.documentElement;
  return {
    classes: [...root.classList].sort(),
    theme: root.getAttribute('data-theme'),
    tone: root.getAttribute('data-liquid-tone'),
    glass: root.getAttribute('data-liquid-glass'),
    motion: root.getAttribute('data-liquid-motion'),
    chat: root.getAttribute('data-liquid-chat'),
    colorScheme: root.style.colorScheme,
    coreDark: document.body.hasAttribute('data-ds-dark-theme'),
  };
});

const buttonsPerRow = (page) => page.$$eval('._8HJdBW_group', (rows) =>
  rows.map((row) => row.querySelectorAll('.sv-shared-appearance-settings').length));

test('mounting without an appearance adds the layer, the ambient element and keeps the core as it was', async (t) => {
  const { page, errors } = await openCore(t, { coreDark: true });
  assert.deepEqual(await rootState(page), {
    classes: ['skin-dsh'], theme: null, tone: null, glass: null, motion: null, chat: null, colorScheme: '', coreDark: true,
  });
  const added = await page.evaluate(() => ({
    styles: document.querySelectorAll('style[data-sv-appearance]').length,
    styleIsLastInHead: document.head.lastElementChild.matches('style[data-sv-appearance=""]'),
    ambient: document.body.firstElementChild.outerHTML,
    hasApi: typeof window.svDesktopAppearance?.apply,
    cubeRow: getComputedStyle(document.querySelector('._8HJdBW_cubeRow')).display,
  }));
  assert.deepEqual(added, {
    styles: 1, styleIsLastInHead: true, ambient: '<div class="sv-amb" aria-hidden="true"></div>', hasApi: 'function', cubeRow: 'none',
  });
  assert.deepEqual(errors, []);
});

test('every settings row carries exactly one button, also after the core renders again', async (t) => {
  const { page } = await openCore(t, { initial: record(prefs()) });
  assert.deepEqual(await buttonsPerRow(page), [1, 1]);
  const button = await page.$eval('._8HJdBW_group .sv-shared-appearance-settings', (b) => ({
    type: b.type, text: b.textContent, last: b === b.parentElement.lastElementChild,
  }));
  assert.deepEqual(button, { type: 'button', text: 'Настроить общее оформление', last: true });

  // Mutation observer callbacks run as microtasks after the change: awaiting evaluate is enough.
  await page.evaluate(() => window.dshStandIn.rerender());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await buttonsPerRow(page), [1, 1]);
  await page.evaluate(() => window.dshStandIn.addRow());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await buttonsPerRow(page), [1, 1, 1]);
  // A change elsewhere in the page does not add a second button to a row that has one.
  await page.evaluate(() => document.querySelector('._8HJdBW_group').append(document.createElement('span')));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await buttonsPerRow(page), [1, 1, 1]);
});

test('the button navigates the pane to the reserved path on its own origin', async (t) => {
  const { page } = await openCore(t);
  // What the page asked for: every navigation it starts fires the Navigation API's navigate event,
  // at once, inside the click. The request is answered with 204, which leaves the page where it is
  // as the pane's navigation filter does. An aborted request would put Chromium's error page in
  // its place, and Chromium asks for the address once more from there: a second request that the
  // page never made.
  await page.evaluate(() => {
    window.__navigations = [];
    navigation.addEventListener('navigate', (e) => window.__navigations.push(e.destination.url));
  });
  const requested = [];
  await page.route('**/__selvan_desktop_appearance**', (route) => {
    requested.push(route.request().url());
    return route.fulfill({ status: 204 });
  });
  const navigation = page.waitForRequest('**/__selvan_desktop_appearance**');
  await page.click('[data-row="1"] .sv-shared-appearance-settings');
  await navigation;
  const reserved = server.url('/__selvan_desktop_appearance');
  assert.deepEqual(await page.evaluate(() => window.__navigations), [reserved]);
  assert.deepEqual(requested, [reserved]);
});

test('apply sets the skin, switches and theme, and null takes them back', async (t) => {
  const { page } = await openCore(t, { coreDark: false });
  const cases = [
    { name: 'liquid dark', p: prefs({ theme: 'dark', tone: 'sage', glass: false, motion: true, chatSurface: 'transparent' }),
      want: { classes: ['skin-dsh', 'skin-liquid'], theme: 'dark', tone: 'sage', glass: 'false', motion: 'true', chat: 'transparent', colorScheme: 'dark', coreDark: true } },
    { name: 'dsh light', p: prefs({ skin: 'dsh', theme: 'light', tone: 'rose', glass: true, motion: false }),
      want: { classes: ['skin-dsh'], theme: 'light', tone: 'rose', glass: 'true', motion: 'false', chat: 'panel', colorScheme: 'light', coreDark: false } },
    { name: 'unknown theme text is light', p: prefs({ theme: 'Dark' }),
      want: { classes: ['skin-dsh', 'skin-liquid'], theme: 'light', tone: 'blue', glass: 'true', motion: 'true', chat: 'panel', colorScheme: 'light', coreDark: false } },
    // The switches of an earlier appearance stay: without skin-liquid nothing reads them.
    { name: 'null', p: null,
      want: { classes: ['skin-dsh'], theme: null, tone: 'blue', glass: 'true', motion: 'true', chat: 'panel', colorScheme: '', coreDark: false } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.evaluate((p) => window.svDesktopAppearance.apply(p), c.p);
      assert.deepEqual(await rootState(page), c.want);
    });
  }
});

test('the initial appearance is applied at mounting and again after a reload', async (t) => {
  const { page } = await openCore(t, { initial: record(prefs({ theme: 'dark', tone: 'lagoon' }), true) });
  for (const pass of ['first load', 'reload']) {
    const state = await rootState(page);
    assert.equal(state.theme, 'dark', pass);
    assert.equal(state.tone, 'lagoon', pass);
    assert.ok(state.classes.includes('skin-liquid'), pass);
    await page.evaluate(() => window.svDesktopAppearance.apply(null));
    await page.reload();
  }
});

test('theme "system" follows the colour scheme of the system without a new call', async (t) => {
  const { page } = await openCore(t, { colorScheme: 'dark', initial: record(prefs({ theme: 'system' })) });
  let state = await rootState(page);
  assert.deepEqual([state.theme, state.colorScheme, state.coreDark], ['dark', 'dark', true]);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
  state = await rootState(page);
  assert.deepEqual([state.theme, state.colorScheme, state.coreDark], ['light', 'light', false]);
});

test('the core switching its own dark mode is reverted while an appearance is applied, and left alone without one', async (t) => {
  const { page } = await openCore(t, { initial: record(prefs({ theme: 'light' })) });
  // The core's own theme buttons flip the attribute; the observer runs before the evaluation returns.
  await page.evaluate(() => window.dshStandIn.setDark(true));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal((await rootState(page)).coreDark, false);

  await page.evaluate(() => window.svDesktopAppearance.apply(null));
  await page.evaluate(() => window.dshStandIn.setDark(true));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal((await rootState(page)).coreDark, true);
});

test('with null the core keeps the dark mode it had at mounting', async (t) => {
  const { page } = await openCore(t, { coreDark: true, initial: record(prefs({ theme: 'light' })) });
  assert.equal((await rootState(page)).coreDark, false);
  await page.evaluate(() => window.svDesktopAppearance.apply(null));
  assert.equal((await rootState(page)).coreDark, true);
});

test('a document on another origin is left untouched', async (t) => {
  // Same server, other host: http://localhost:<port> is not the pane origin http://127.0.0.1:<port>.
  const { page, errors } = await openCore(t, { initial: record(prefs()), url: `http://localhost:${server.port}/` });
  const untouched = await page.evaluate(() => ({
    api: typeof window.svDesktopAppearance,
    styles: document.querySelectorAll('style[data-sv-appearance]').length,
    ambient: document.querySelectorAll('.sv-amb').length,
    buttons: document.querySelectorAll('.sv-shared-appearance-settings').length,
    classes: document.documentElement.className,
  }));
  assert.deepEqual(untouched, { api: 'undefined', styles: 0, ambient: 0, buttons: 0, classes: '' });
  assert.deepEqual(errors, []);
});

test('visibility changes pause and resume the layer', async (t) => {
  const { page } = await openCore(t, { initial: record(prefs({ tone: 'aurora' })) });
  assert.equal(await page.getAttribute('html', 'data-liquid-paused'), null);
  // Headless Chromium keeps its pages visible; the document's visibility is set by hand.
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  assert.equal(await page.getAttribute('html', 'data-liquid-paused'), 'true');
  await setHidden(false);
  assert.equal(await page.getAttribute('html', 'data-liquid-paused'), 'false');
});

test("the controller's page call reaches apply, and a page without the object ignores it", async (t) => {
  const { page, context } = await openCore(t);
  await page.evaluate(paintScript(prefs({ theme: 'dark' })));
  assert.equal((await rootState(page)).theme, 'dark');
  await page.evaluate(paintScript(null));
  assert.equal((await rootState(page)).theme, null);
  const blank = await context.newPage();
  assert.equal(await blank.evaluate(paintScript(prefs())), undefined);
});
