// Helpers for node:test browser tests: Debian's Chromium through playwright-core,
// and a loopback static server with a chosen Content-Security-Policy.
//
//   import { test } from 'node:test';
//   import { useBrowser, sourcePath } from '../support/browser.mjs';
//
//   test('page loads', async (t) => {
//     const { page, server } = await useBrowser(t, {
//       root: sourcePath('ui'),
//       csp: "default-src 'self'",
//       routes: { '/data.json': { body: '{}', type: 'application/json' } },
//     });
//     await page.goto(server.url('/index.html'));
//   });
//
// Everything opened through useBrowser is closed by t.after, so a failing
// assertion never leaves a Chromium behind.

import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.SELVAN_SOURCE_DIR || path.resolve(here, '../../..');

// playwright-core lives in the checkout's node_modules; resolve it from there so the
// tests run from any working directory.
const requireFromSource = createRequire(path.join(sourceDir, 'package.json'));
const { chromium } = requireFromSource('playwright-core');

export const chromiumPath = '/usr/bin/chromium';
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A path inside the source checkout. */
export function sourcePath(...parts) {
  return path.join(sourceDir, ...parts);
}

/** Directory for test artefacts (screenshots): <binary dir>/test-artifacts/<name>, else /tmp. */
export function artifactDir(name) {
  const base = process.env.SELVAN_BINARY_DIR
    ? path.join(process.env.SELVAN_BINARY_DIR, 'test-artifacts')
    : path.join('/tmp', 'selvan-test-artifacts');
  const dir = path.join(base, name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** The CSP source for a script's bytes: 'sha256-<base64>' (CSP Level 3 §8.4). */
export function scriptHashSource(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
};

/**
 * Serves `root` on 127.0.0.1 at a free port.
 * options.csp: the Content-Security-Policy header of every answer (none when absent).
 * options.routes: { '/path': handler } where handler is either
 *   - an object { status = 200, type, headers = {}, body = '' }, or
 *   - a function (req, res, url) that answers itself (may be async).
 * Routes win over files. Paths outside root are refused with 404.
 * Resolves to { origin, port, url(path), requests, close() }; `requests` lists every
 * request path in order.
 */
export async function startServer({ root, csp, routes = {} } = {}) {
  const requests = [];
  const rootDir = root ? path.resolve(root) : null;

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const baseHeaders = { 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' };
    if (csp) baseHeaders['Content-Security-Policy'] = csp;
    try {
      const route = routes[url.pathname];
      if (typeof route === 'function') {
        for (const [k, v] of Object.entries(baseHeaders)) res.setHeader(k, v);
        await route(req, res, url);
        return;
      }
      if (route) {
        const headers = { ...baseHeaders, ...(route.headers || {}) };
        if (route.type) headers['Content-Type'] = route.type;
        res.writeHead(route.status ?? 200, headers);
        res.end(route.body ?? '');
        return;
      }
      if (!rootDir) throw Object.assign(new Error('no root'), { code: 'ENOENT' });
      let rel = decodeURIComponent(url.pathname);
      if (rel.endsWith('/')) rel += 'index.html';
      const file = path.resolve(rootDir, '.' + rel);
      if (file !== rootDir && !file.startsWith(rootDir + path.sep)) {
        throw Object.assign(new Error('outside root'), { code: 'ENOENT' });
      }
      if (!(await stat(file)).isFile()) throw Object.assign(new Error('not a file'), { code: 'ENOENT' });
      const body = await readFile(file);
      res.writeHead(200, {
        ...baseHeaders,
        'Content-Type': contentTypes[path.extname(file).toLowerCase()] || 'application/octet-stream',
      });
      res.end(body);
    } catch (error) {
      if (!res.headersSent) {
        res.writeHead(error && (error.code === 'ENOENT' || error.code === 'EISDIR') ? 404 : 500,
          { 'Content-Type': 'text/plain' });
      }
      res.end();
    }
  });

  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    port,
    requests,
    url: (p = '/') => origin + (p.startsWith('/') ? p : '/' + p),
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

/** Launches Debian's Chromium headless with the flags every browser test uses. */
export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, headless: true });
}

/**
 * Records what a page reports about itself: Content-Security-Policy violations (seen by a
 * securitypolicyviolation listener installed before any page script), console errors and
 * uncaught page errors. Call before the first navigation.
 */
export async function watchPage(page) {
  const report = { violations: [], consoleErrors: [], pageErrors: [] };
  await page.exposeBinding('__selvanTestReportViolation', (_source, v) => { report.violations.push(v); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__selvanTestReportViolation({
        directive: e.violatedDirective,
        blocked: e.blockedURI,
        sample: e.sample,
        source: e.sourceFile,
        line: e.lineNumber,
      });
    });
  });
  page.on('console', (m) => { if (m.type() === 'error') report.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => { report.pageErrors.push(String(e && e.message || e)); });
  return report;
}

/**
 * For one node:test test: starts the server (when root or routes are given), launches
 * Chromium and opens a context and page; t.after closes all of them.
 * options: { root, csp, routes, context: playwright context options (userAgent,
 * reducedMotion, colorScheme, viewport ...), watch: true to attach watchPage }.
 * Resolves to { browser, context, page, server, report }.
 */
export async function useBrowser(t, options = {}) {
  const opened = [];
  t.after(async () => {
    for (const close of opened.reverse()) {
      try { await close(); } catch { /* already closed */ }
    }
  });
  let server = null;
  if (options.root || options.routes) {
    server = await startServer(options);
    opened.push(() => server.close());
  }
  const browser = options.browser || await launchBrowser();
  if (!options.browser) opened.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 }, ...(options.context || {}) });
  opened.push(() => context.close());
  const page = await context.newPage();
  const report = options.watch ? await watchPage(page) : null;
  return { browser, context, page, server, report };
}

/**
 * For a whole test file: one Chromium shared by its tests, closed by the returned
 * close(). Use with node:test's before/after when launching per test is too slow.
 */
export async function sharedBrowser() {
  const browser = await launchBrowser();
  return { browser, close: () => browser.close() };
}

const keptPages = new WeakMap();

/**
 * One page kept for the tests of a file that run on `browser` with the same context options: a
 * new page costs Chromium a renderer process, most of what such a test spends on a two-core
 * machine. Each test loads a document of its own into it from a server of its own, so that the
 * document's origin, and the storage that goes with it, is new; what a test adds to documents
 * goes through originScript and runs only in documents of its origin. setup(page, context) runs
 * once, on the new page, and what it answers is added to { context, page }. Closed with the
 * browser.
 */
export function keptPage(browser, contextOptions, setup = async () => ({})) {
  if (!keptPages.has(browser)) {
    keptPages.set(browser, (async () => {
      const context = await browser.newContext(contextOptions);
      const page = await context.newPage();
      return { context, page, ...(await setup(page, context)) };
    })());
  }
  return keptPages.get(browser);
}

/** Adds an initialisation script that runs only in documents of `origin`: fn(arg), or a script's text. */
export function originScript(page, origin, fn, arg) {
  const body = typeof fn === 'function' ? `(${fn})(${JSON.stringify(arg)});` : fn;
  return page.addInitScript({ content: `if (location.origin === ${JSON.stringify(origin)}) {\n${body}\n}` });
}
