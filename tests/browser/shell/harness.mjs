// Opens the shell page from ui/ in headless Chromium, under the page's own security
// policy, with a stand-in for the window shell's page interface (window.selvanShell).
//
// The stand-in answers each command from a per-test table:
//   answers: { desktop_status: [a1, a2, ...] | a, ... }
// where an answer is { value }, { reject: 'text' } or { hold: true } (left pending until the
// test calls release()). A list is consumed in order and its last entry repeats.
// Every call is recorded with its arguments and whether it overlapped a running state command.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, sourcePath, scriptHashSource, startServer, watchPage, artifactDir, keptPage, originScript,
} from '../support/browser.mjs';

export const uiDir = sourcePath('ui');
export const shellPolicy = () =>
  "default-src 'self'; connect-src 'none'; img-src 'self' data:; script-src 'self' " +
  scriptHashSource(readFileSync(path.join(uiDir, 'shell.js')));

export const STATE_COMMANDS = [
  'desktop_select_tab', 'desktop_status', 'desktop_retry_core', 'desktop_sign_in', 'desktop_open_appearance',
];

/** A snapshot as the state commands answer it, keys in their order. */
export function snap({ tab = 'computer', phase, title = null, detail = null, link_available = false, browser_choice = false }) {
  return { tab, phase, title, detail, link_available, browser_choice };
}

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
export const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

function installStandIn({ answers, stateCommands, storedTab, brokenStorage }) {
  if (brokenStorage) {
    Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
  } else if (storedTab !== undefined) {
    window.localStorage.setItem('selvan-preview-tab', storedTab);
  }
  const table = {};
  for (const [name, a] of Object.entries(answers)) table[name] = Array.isArray(a) ? [...a] : [a];
  const stand = {
    calls: [],
    windowCalls: [],
    pending: [],
    activeState: 0,
    overlaps: 0,
    release(name, answer) {
      const i = this.pending.findIndex((p) => p.name === name);
      if (i < 0) throw new Error('nothing pending for ' + name);
      const [p] = this.pending.splice(i, 1);
      p.settle(answer);
    },
  };
  window.__stand = stand;
  const next = (name) => {
    const list = table[name];
    if (!list || list.length === 0) {
      return stateCommands.includes(name)
        ? { value: { tab: 'computer', phase: 'failed', title: 'нет ответа', detail: null, link_available: false, browser_choice: false } }
        : { value: null };
    }
    return list.length > 1 ? list.shift() : list[0];
  };
  window.selvanShell = {
    invoke(name, args) {
      const isState = stateCommands.includes(name);
      if (isState) {
        if (stand.activeState > 0) stand.overlaps += 1;
        stand.activeState += 1;
      }
      stand.calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const answer = next(name);
      return new Promise((resolve, reject) => {
        const settle = (a) => {
          if (isState) stand.activeState -= 1;
          if ('reject' in a) reject(new Error(a.reject));
          else resolve(a.value);
        };
        if (answer.hold) stand.pending.push({ name, settle });
        else settle(answer);
      });
    },
    window: Object.fromEntries(['minimize', 'toggleMaximize', 'close', 'startDragging'].map((op) =>
      [op, () => { stand.windowCalls.push(op); return Promise.resolve(null); }])),
  };
}

/** One Chromium for all tests of a file (node:test before/after). */
export async function fileBrowser() {
  return launchBrowser();
}

/**
 * Opens the shell page for one test; t.after ends what it opened.
 * options: answers, storedTab, brokenStorage, userAgent, reducedMotion, colorScheme,
 * viewport, clock (default true: fake timers, paused, advanced with page.clock.runFor),
 * standIn (default true), own (a context of its own, for a test that changes it further).
 *
 * A new page costs Chromium a renderer process, most of what a test spends on a two-core
 * machine. So a test that needs no viewport, user agent or clock setting of its own gets the one
 * page kept for its browser: each time a document of its own, served from a server of its own, so
 * that its origin, and the storage that goes with it, is new; the stand-in is installed only in
 * documents of that origin, and the colour scheme and motion preference are emulated for it. The
 * clock is the kept page's, paused at the same moment in every document. Other tests, and those
 * that change their context further (own), get a context of their own.
 */
export async function openShell(t, browser, options = {}) {
  const server = await startServer({
    root: uiDir,
    csp: shellPolicy(),
    routes: { '/favicon.ico': { status: 204 } },
  });
  const own = options.own || options.viewport || options.userAgent || options.clock === false;
  let page;
  let context;
  let report;
  if (own) {
    context = await browser.newContext(contextOptions(options));
    t.after(async () => {
      await context.close().catch(() => {});
      await server.close();
    });
    page = await context.newPage();
    report = await watchPage(page);
    if (options.clock !== false) await pauseClock(page);
  } else {
    const kept = await keptShellPage(browser);
    ({ page, context } = kept);
    report = kept.newReport();
    await page.emulateMedia({ reducedMotion: options.reducedMotion || 'no-preference', colorScheme: options.colorScheme || 'light' });
    t.after(async () => {
      // Away from every control, so that no hover carries over to the next test's document, and
      // the document gone before its server, so that nothing it still loads fails into the next
      // test's report.
      await page.mouse.move(0, 0).catch(() => {});
      await page.goto('about:blank').catch(() => {});
      await server.close();
    });
  }
  if (options.standIn !== false) {
    const args = {
      answers: options.answers || {},
      stateCommands: STATE_COMMANDS,
      storedTab: options.storedTab,
      brokenStorage: !!options.brokenStorage,
    };
    await originScript(page, server.origin, installStandIn, args);
  }
  await page.goto(server.url('/index.html'));
  return { page, report, server, context };
}

function contextOptions(options) {
  return {
    viewport: options.viewport || { width: 900, height: 600 },
    userAgent: options.userAgent || LINUX_UA,
    reducedMotion: options.reducedMotion || 'no-preference',
    colorScheme: options.colorScheme || 'light',
  };
}

async function pauseClock(page) {
  // The fake clock runs in real time until it is paused, and pausing at a time already passed
  // fails: start it a minute early, so a loaded machine still reaches the pause in time. No page
  // is loaded yet, so nothing runs in that minute.
  await page.clock.install({ time: 1_000_000 + 1000 - 60_000 });
  await page.clock.pauseAt(1_000_000 + 1000);
}

/** The page kept for the tests of `browser` that need nothing of their own. */
function keptShellPage(browser) {
  return keptPage(browser, contextOptions({}), async (page) => {
    // One report per test, filled while that test's document is shown.
    const current = await watchPage(page);
    await pauseClock(page);
    const newReport = () => {
      const report = { violations: [], consoleErrors: [], pageErrors: [] };
      for (const [key, list] of Object.entries(report)) current[key] = list;
      return report;
    };
    return { newReport };
  });
}

/** Calls the stand-in recorded so far: [{ name, args }]. */
export const calls = (page) => page.evaluate(() => window.__stand.calls);
export const names = async (page) => (await calls(page)).map((c) => c.name);
export const stand = (page) => page.evaluate(() => ({
  overlaps: window.__stand.overlaps,
  pending: window.__stand.pending.map((p) => p.name),
  windowCalls: window.__stand.windowCalls,
}));
/** Settles the oldest pending call of `name` with an answer ({ value } or { reject }). */
export const release = (page, name, answer) =>
  page.evaluate(([n, a]) => window.__stand.release(n, a), [name, answer]);

/** Lets the page finish the work queued by the last event (promise chains only). */
export async function settle(page) {
  for (let i = 0; i < 3; i += 1) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

/** What the user sees of the start screen and toolbar. */
export const ELEMENTS = ['tabs', 'providers', 'browser-sign-in', 'link-toggle', 'link-form', 'retry',
  'startup-logo', 'detail', 'startup', 'update-strip', 'window-controls', 'link-message'];

export async function visibleSet(page) {
  return page.evaluate((ids) => ids.filter((id) => document.getElementById(id).checkVisibility()), ELEMENTS);
}

/** A CSS colour of an element (or a custom property of the root) as [r, g, b, a] bytes. */
export async function colorOf(page, selector, property) {
  return page.evaluate(([sel, prop]) => {
    const el = document.querySelector(sel);
    const style = getComputedStyle(el);
    const value = prop.startsWith('--') ? style.getPropertyValue(prop).trim() : style[prop];
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = value;
    ctx.fillRect(0, 0, 1, 1);
    return [...ctx.getImageData(0, 0, 1, 1).data];
  }, [selector, property]);
}

export function hex(color) {
  const n = color.replace('#', '');
  const full = n.length === 3 ? n.split('').map((c) => c + c).join('') : n;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)).concat(255);
}

export function screenshotPath(name) {
  return path.join(artifactDir('shell'), name + '.png');
}
