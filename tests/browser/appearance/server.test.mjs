// The bridge script of the server pane on the stand-in cabinet pages, with a stand-in page interface
// of the window shell and Playwright's page clock in place of real waiting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, startServer, keptPage, originScript } from '../support/browser.mjs';
import { paneScript, prefs, record, USER, cabinetRoot, cabinetRoutes } from './support.mjs';

const START = Date.parse('2026-03-01T09:00:00Z');
const SYNC = 'desktop_sync_appearance';

let browser;
// What GET /api/app/appearance answers now, and every request it saw. A test may hold the answer
// back with `gate` (a promise) to change the page while the request is in flight.
const api = { status: 401, body: null, gate: null, requests: [] };

// The cabinet's pages and its account appearance, from a server of each test's own: a new origin
// for each test, and with it new storage.
function startCabinet() {
  return startServer({
    root: cabinetRoot,
    routes: cabinetRoutes({
      '/login/': { type: 'text/html; charset=utf-8', body: '<!doctype html><title>Вход</title>' },
      '/api/app/appearance': async (req, res) => {
        api.requests.push({ method: req.method, cache: req.headers['cache-control'] || '' });
        if (req.method === 'PUT') {
          let text = '';
          for await (const chunk of req) text += chunk;
          const body = { user: USER, revision: (api.body?.revision ?? 0) + 1, preferences: JSON.parse(text).preferences };
          api.body = body;
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(body));
          return;
        }
        if (api.gate) await api.gate;
        res.writeHead(api.status, { 'Content-Type': 'application/json' });
        res.end(api.body === null ? '{}' : JSON.stringify(api.body));
      },
    }),
  });
}

before(async () => {
  browser = await sharedBrowser();
});
after(async () => {
  await browser?.close();
});

function account(preferences, revision = 3, user = USER) {
  return { user, revision, preferences };
}

// Opens a cabinet page with the bridge as the client injects it. options.shell: 'resolve' (default),
// 'reject' or 'none' for the stand-in window.selvanShell; options.local: the client's record;
// options.otherHost: the bridge made for the other host name of the same server. Each test has a
// cabinet server of its own; one without a viewport of its own loads its page into the page kept
// for the file (keptPage).
async function openCabinet(t, path, { shell = 'resolve', local, api: answer, viewport, otherHost, storage } = {}) {
  Object.assign(api, { status: 401, body: null, gate: null, requests: [] }, answer || {});
  const server = await startCabinet();
  let page;
  let context;
  if (viewport) {
    context = await browser.browser.newContext({ viewport });
    page = await context.newPage();
    watchErrors(page);
    await pauseClock(page);
    t.after(async () => {
      await context.close();
      await server.close();
    });
  } else {
    ({ page, context } = await keptPage(browser.browser, { viewport: { width: 1100, height: 720 } }, async (kept) => {
      watchErrors(kept);
      await pauseClock(kept);
      return {};
    }));
    // The document gone before its server, so that nothing it still asks reaches the next test.
    t.after(async () => {
      await page.goto('about:blank').catch(() => {});
      await server.close();
    });
  }
  const errors = [];
  pageErrors.current = errors;
  const mine = server.origin;
  if (storage) {
    await originScript(page, mine, (entries) => {
      if (sessionStorage.getItem('seeded-by-test')) return;
      sessionStorage.setItem('seeded-by-test', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  // Counts answers of the page's requests once their bodies are read (or known unread): the signal
  // that a hidden refresh is over, since the page clock also stands in for performance timing.
  await originScript(page, mine, () => {
    window.__answered = 0;
    window.__requestOptions = [];
    const original = window.fetch;
    window.fetch = function (...args) {
      window.__requestOptions.push(args[1] || null);
      return original.apply(this, args).then((response) => {
        if (!response.ok) {
          window.__answered += 1;
          return response;
        }
        const json = response.json.bind(response);
        response.json = () => json().finally(() => { window.__answered += 1; });
        return response;
      });
    };
  });
  await originScript(page, mine, (mode) => {
    window.__calls = [];
    window.__mode = mode;
    if (mode === 'none') return;
    window.selvanShell = {
      invoke(name, args) {
        window.__calls.push({ name, args });
        return window.__mode === 'reject' ? Promise.reject(new Error('refused')) : Promise.resolve(null);
      },
    };
  }, shell);
  // Same server, other host: http://localhost:<port> is not the pane origin http://127.0.0.1:<port>.
  await originScript(page, mine, paneScript('server', otherHost ? `http://localhost:${server.port}` : mine, local));
  await page.goto(server.url(path));
  return { page, context, errors };
}

// Time stands still unless a test moves it: no timer fires on its own. Pausing an hour ahead
// stays in the future however long a loaded machine takes between the two calls. Every document
// of the page's context starts at that moment.
async function pauseClock(page) {
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 3600 * 1000);
}

// The page errors of the running test's document.
const pageErrors = { current: [] };
const watchErrors = (page) => page.on('pageerror', (e) => pageErrors.current.push(String(e.message || e)));

const calls = (page) => page.evaluate(() => window.__calls);
const reports = async (page) => (await calls(page)).map((c) => {
  assert.equal(c.name, SYNC);
  return c.args;
});
// The cabinet signs in once its own account request has been answered.
const signedIn = (page) => page.waitForFunction(() => Boolean(document.documentElement.dataset.appearanceUser));

function setHidden(page, hidden, { event = true } = {}) {
  return page.evaluate(([h, e]) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    if (e) document.dispatchEvent(new Event('visibilitychange'));
  }, [hidden, event]);
}

const SIGNED_OUT = { user: null, local: false, preferences: null };

test('on the sign-in page without a user the signed-out report is sent once per document', async (t) => {
  // The service would name an account; the sign-in page still has nobody signed in.
  const { page, errors } = await openCabinet(t, '/login', { api: { status: 200, body: account(prefs()) } });
  await page.clock.runFor(5000);
  assert.deepEqual(await reports(page), [SIGNED_OUT]);
  await page.reload();
  await page.clock.runFor(2000);
  assert.deepEqual(await reports(page), [SIGNED_OUT]);
  assert.deepEqual(errors, []);
});

test('other pages without a user report nothing', async (t) => {
  for (const path of ['/app', '/login/', '/settings']) {
    await t.test(path, async (t2) => {
      const { page } = await openCabinet(t2, path);
      await page.clock.runFor(3000);
      assert.deepEqual(await calls(page), []);
    });
  }
});

test('the shown appearance is reported with the theme preference, and changes at the next microtask', async (t) => {
  const shown = prefs({ theme: 'system', tone: 'sage', glass: false, chatSurface: 'transparent' });
  const { page } = await openCabinet(t, '/app', { api: { status: 200, body: account(shown) } });
  await signedIn(page);
  await page.clock.runFor(1000);
  assert.deepEqual(await reports(page), [{ user: USER, local: false, preferences: shown }]);
  // The key order of the report is the record's own.
  assert.deepEqual(Object.keys((await reports(page))[0].preferences), ['skin', 'theme', 'tone', 'glass', 'motion', 'chatSurface']);

  const timing = await page.evaluate(async () => {
    const counts = [window.__calls.length];
    const saved = window.svCabinet.change({ tone: 'rose' });
    counts.push(window.__calls.length);
    await Promise.resolve();
    counts.push(window.__calls.length);
    window.svCabinet.change({ theme: 'dark' });
    counts.push(window.__calls.length);
    await Promise.resolve();
    counts.push(window.__calls.length);
    await saved;
    return counts;
  });
  assert.deepEqual(timing, [1, 1, 2, 2, 3]);
  const last = (await reports(page)).at(-1);
  assert.deepEqual(last, { user: USER, local: false, preferences: { ...shown, tone: 'rose', theme: 'dark' } });
  // Nothing new: the repeated publishes cost no calls.
  await page.clock.runFor(5000);
  assert.equal((await calls(page)).length, 3);
});

test('the 1000 ms timer publishes only while the page is visible', async (t) => {
  const { page } = await openCabinet(t, '/app', { api: { status: 200, body: account(prefs()) } });
  await signedIn(page);
  await page.clock.runFor(1000);
  assert.equal((await calls(page)).length, 1);
  // A change that raises no event.
  const quietly = (tone) => page.evaluate((value) => {
    const get = window.svAppearance.get;
    window.svAppearance.get = () => ({ ...get(), tone: value });
  }, tone);

  await quietly('peach');
  await page.clock.runFor(999);
  assert.equal((await calls(page)).length, 1);
  await page.clock.runFor(1);
  assert.equal((await reports(page)).at(-1).preferences.tone, 'peach');

  // Hidden without a visibilitychange event, so that the hidden refresh stays out of the way.
  await setHidden(page, true, { event: false });
  await quietly('silver');
  await page.clock.runFor(5000);
  assert.equal((await calls(page)).length, 2);
  await setHidden(page, false, { event: false });
  await page.clock.runFor(1000);
  assert.equal((await reports(page)).at(-1).preferences.tone, 'silver');
});

test('a device-local appearance is reported with local true', async (t) => {
  const device = prefs({ skin: 'dsh', tone: 'graphite' });
  const { page } = await openCabinet(t, '/app', {
    api: { status: 200, body: account(prefs()) },
    storage: { [`sv-appearance-device-v1:${USER}`]: JSON.stringify({ preferences: device }) },
  });
  await signedIn(page);
  await page.clock.runFor(1000);
  assert.deepEqual(await reports(page), [{ user: USER, local: true, preferences: device }]);
});

test('a rejected report may be sent again, an accepted one is not repeated', async (t) => {
  const { page } = await openCabinet(t, '/login', { shell: 'reject' });
  await page.clock.runFor(1000);
  const rejected = (await calls(page)).length;
  assert.ok(rejected >= 2, `the refused report is sent again (${rejected} calls)`);
  await page.evaluate(() => { window.__mode = 'resolve'; });
  await page.clock.runFor(1000);
  const settled = (await calls(page)).length;
  await page.clock.runFor(3000);
  assert.equal((await calls(page)).length, settled);
});

test('without the window shell page interface nothing is sent and nothing fails; it is looked up again for every report', async (t) => {
  const { page, errors } = await openCabinet(t, '/login', { shell: 'none' });
  await page.clock.runFor(3000);
  assert.deepEqual(errors, []);
  await page.evaluate(() => {
    window.selvanShell = { invoke: (name, args) => { window.__calls.push({ name, args }); return Promise.resolve(null); } };
  });
  await page.clock.runFor(1000);
  assert.deepEqual(await reports(page), [SIGNED_OUT]);
});

test('a document on another origin is left alone', async (t) => {
  const { page } = await openCabinet(t, '/login', { otherHost: true });
  await page.clock.runFor(3000);
  assert.deepEqual(await calls(page), []);
  assert.equal(await page.evaluate(() => document.head.querySelectorAll('style').length), 0);
});

// ---- the hidden refresh ----

const SHOWN = prefs({ tone: 'sage' });
const FRESH = prefs({ tone: 'lavender', theme: 'dark' });

// A signed-in cabinet, hidden, whose shown appearance equals its cached account appearance (revision 3).
async function hiddenCabinet(t) {
  const opened = await openCabinet(t, '/app', { api: { status: 200, body: account(SHOWN, 3) } });
  await signedIn(opened.page);
  await opened.page.clock.runFor(1000);
  assert.equal((await calls(opened.page)).length, 1);
  api.requests = [];
  return opened;
}

test('while hidden the account appearance is read and reported when its revision is not older', async (t) => {
  const cases = [
    { name: 'newer revision', answer: { status: 200, body: { revision: 4, preferences: FRESH } }, reported: FRESH },
    { name: 'same revision', answer: { status: 200, body: { revision: 3, preferences: FRESH } }, reported: FRESH },
    { name: 'older revision', answer: { status: 200, body: { revision: 2, preferences: FRESH } } },
    { name: 'revision not an integer', answer: { status: 200, body: { revision: '4', preferences: FRESH } } },
    { name: 'fractional revision', answer: { status: 200, body: { revision: 4.5, preferences: FRESH } } },
    { name: 'no preferences', answer: { status: 200, body: { revision: 4 } } },
    { name: 'server error', answer: { status: 500, body: { revision: 4, preferences: FRESH } } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const { page, errors } = await hiddenCabinet(t2);
      const cache = await page.evaluate((u) => localStorage.getItem(`sv-appearance-account-v1:${u}`), USER);
      Object.assign(api, c.answer);
      await setHidden(page, true);
      await settled(page, 1);
      const sent = (await reports(page)).slice(1);
      assert.deepEqual(sent, c.reported ? [{ user: USER, local: false, preferences: c.reported }] : []);
      assert.equal(api.requests.length, 1);
      assert.equal(api.requests[0].method, 'GET');
      // Credentials only for the same origin, a redirect is an error, nothing from a cache.
      assert.deepEqual((await page.evaluate(() => window.__requestOptions)).at(-1),
        { credentials: 'same-origin', redirect: 'error', cache: 'no-store' });
      // The refresh writes nothing.
      assert.equal(await page.evaluate((u) => localStorage.getItem(`sv-appearance-account-v1:${u}`), USER), cache);
      assert.deepEqual(errors, []);
    });
  }
});

test('the hidden refresh stays away while visible, unsynchronised, device-local or with unsaved changes', async (t) => {
  const cases = [
    { name: 'visible', arrange: () => {}, hidden: false },
    { name: 'not synchronised', arrange: () => { window.svAppearanceSynced = false; } },
    { name: 'device-local', arrange: () => { window.svDeviceAppearance = true; } },
    { name: 'unsaved change', arrange: () => { const get = window.svAppearance.get; window.svAppearance.get = () => ({ ...get(), glass: false }); } },
    { name: 'nothing cached', arrange: () => { localStorage.clear(); } },
    { name: 'unreadable cache', arrange: () => { localStorage.setItem(`sv-appearance-account-v1:${document.documentElement.dataset.appearanceUser}`, '{'); } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const { page, errors } = await hiddenCabinet(t2);
      Object.assign(api, { status: 200, body: { revision: 9, preferences: FRESH } });
      await page.evaluate(c.arrange);
      await setHidden(page, c.hidden ?? true);
      await page.clock.runFor(31000);
      await tick(page);
      assert.deepEqual(api.requests, []);
      assert.equal((await calls(page)).length, 1);
      assert.deepEqual(errors, []);
    });
  }
});

test('a refresh that raced with a change in the page reports nothing', async (t) => {
  const cases = [
    { name: 'shown appearance changed', during: () => { const get = window.svAppearance.get; window.svAppearance.get = () => ({ ...get(), motion: false }); } },
    { name: 'another user', during: () => { document.documentElement.dataset.appearanceUser = '0b5d2a34-1c1e-4f6a-9d55-0d6a1c2f3e4b'; } },
    { name: 'signed out', during: () => { window.svCabinet.signOut(); } },
    { name: 'device-local switched on', during: () => { window.svDeviceAppearance = true; } },
    { name: 'visible again', during: () => { Object.defineProperty(document, 'hidden', { configurable: true, get: () => false }); } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const { page } = await hiddenCabinet(t2);
      let release;
      Object.assign(api, { status: 200, body: { revision: 4, preferences: FRESH }, gate: new Promise((r) => { release = r; }) });
      await setHidden(page, true);
      await waitForRequestCount(page, 1);
      await page.evaluate(c.during);
      release();
      await settled(page, 1);
      assert.equal((await calls(page)).length, 1);
    });
  }
});

test('one refresh at a time, and the 30000 ms timer starts one while hidden', async (t) => {
  const { page } = await hiddenCabinet(t);
  let release;
  Object.assign(api, { status: 200, body: { revision: 4, preferences: FRESH }, gate: new Promise((r) => { release = r; }) });
  await setHidden(page, true, { event: false });
  await page.clock.runFor(27000);
  await tick(page);
  assert.equal(api.requests.length, 0);
  await page.clock.runFor(2000);
  await waitForRequestCount(page, 1);
  // A second trigger while the first request is open starts nothing.
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.clock.runFor(30000);
  await tick(page);
  release();
  await settled(page, 1);
  assert.equal(api.requests.length, 1);
  assert.deepEqual((await reports(page)).slice(1), [{ user: USER, local: false, preferences: FRESH }]);
});

// ---- seeding, header fix, scroll ----

test('a device-local appearance of the client is seeded once per user and never over the cabinet\'s own', async (t) => {
  const mine = record(prefs({ tone: 'peach' }), true);
  const deviceKey = `sv-appearance-device-v1:${USER}`;
  const seededKey = `sv-preview-appearance-initialized:${USER}`;
  const existing = JSON.stringify({ preferences: prefs({ tone: 'rose' }) });
  const cases = [
    { name: 'fresh', storage: {}, want: { device: JSON.stringify({ preferences: mine.preferences }), seeded: '1' }, local: mine },
    { name: 'cabinet keeps its own', storage: { [deviceKey]: existing }, want: { device: existing, seeded: '1' }, local: mine },
    { name: 'seeded before, removed since', storage: { [seededKey]: '1' }, want: { device: null, seeded: '1' }, local: mine },
    { name: 'no device-local appearance', storage: {}, want: { device: null, seeded: null }, local: undefined },
    { name: 'appearance not local', storage: {}, want: { device: null, seeded: null }, local: record(prefs(), false) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const { page } = await openCabinet(t2, '/login', { local: c.local, storage: c.storage });
      const read = () => page.evaluate(([d, s]) => ({ device: localStorage.getItem(d), seeded: localStorage.getItem(s) }), [deviceKey, seededKey]);
      assert.deepEqual(await read(), c.want);
      // A later document of the same pane seeds nothing again.
      await page.evaluate((d) => localStorage.removeItem(d), deviceKey);
      await page.reload();
      assert.deepEqual(await read(), { ...c.want, device: null });
    });
  }
});

test('the header loses its shadow in the dark theme of narrow windows only', async (t) => {
  const cases = [
    { width: 700, theme: 'dark', none: true },
    { width: 760, theme: 'dark', none: true },
    { width: 761, theme: 'dark', none: false },
    { width: 700, theme: 'light', none: false },
  ];
  for (const c of cases) {
    await t.test(`${c.width}px ${c.theme}`, async (t2) => {
      const { page } = await openCabinet(t2, '/login', { viewport: { width: c.width, height: 600 } });
      await page.evaluate((theme) => document.documentElement.setAttribute('data-theme', theme), c.theme);
      const shadow = await page.$eval('header.sv-glass-bar', (h) => getComputedStyle(h).boxShadow);
      assert.equal(shadow === 'none', c.none, shadow);
    });
  }
});

test('the settings page opened for the appearance scrolls its section to the top after loading', async (t) => {
  const cases = [
    { path: '/settings?desktop_appearance=1#akkaunt', scrolled: true },
    { path: '/settings?desktop_appearance', scrolled: true },
    { path: '/settings', scrolled: false },
    { path: '/app?desktop_appearance=1', scrolled: false },
  ];
  for (const c of cases) {
    await t.test(c.path, async (t2) => {
      const { page } = await openCabinet(t2, c.path);
      await page.waitForFunction(() => document.readyState === 'complete');
      const where = await page.evaluate(() => ({
        y: window.scrollY,
        top: document.getElementById('appearance-title')?.getBoundingClientRect().top ?? null,
      }));
      if (c.scrolled) {
        assert.ok(where.y > 0, `scrolled (${where.y})`);
        assert.ok(Math.abs(where.top) < 2, `title at the top (${where.top})`);
      } else {
        assert.equal(where.y, 0);
      }
    });
  }
});

// ---- helpers that wait for page events, not for time ----

// One turn of the page's event loop. A message-channel task: the page clock fakes timers and frames.
function tick(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  }));
}

async function waitForRequestCount(page, count) {
  while (api.requests.length < count) await tick(page);
}

// Until `count` answers of the account appearance besides the cabinet's own first one have been read
// by the page, and then one turn for the bridge's awaits to finish.
async function settled(page, count) {
  while ((await page.evaluate(() => window.__answered)) < count + 1) await tick(page);
  await tick(page);
}
