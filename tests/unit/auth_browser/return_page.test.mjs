// The loopback return's two pages in real Chromium: their script takes the code and the state
// out of the address (history.replaceState), the success page asks to close the tab, and the
// response's security policy lets the inline script run and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { useBrowser } from '../../browser/support/browser.mjs';

const binaryDir = process.env.SELVAN_BINARY_DIR;
const server = path.join(binaryDir, 'tests/unit/auth_browser/auth_return_server');
const state = 'st4te-Of_the-attempt0123456789abcdefghijklm';
const code = 'c0de-FROM_the-center0123456789abcdefghijklm';

async function startReturn(t) {
  const child = spawn(server, [state], { stdio: ['ignore', 'pipe', 'inherit'] });
  // Listened for from the start: the return may end before the page has finished loading.
  const exited = once(child, 'exit').then(([status]) => status);
  t.after(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
  const [line] = await once(child.stdout, 'data');
  return { exited, port: Number(String(line).trim()) };
}

// Records window.close() instead of closing, so the page can be looked at afterwards.
async function openPage(t) {
  const { page, report } = await useBrowser(t, { watch: true });
  t.after(() => assert.deepEqual(report.violations, []));
  await page.addInitScript(() => {
    window.close = () => { window.__closedAt = location.href; };
  });
  return page;
}

test('failure page removes the query and keeps the tab', async (t) => {
  const { exited, port } = await startReturn(t);
  const page = await openPage(t);
  const reply = await page.goto(`http://127.0.0.1:${port}/oauth/callback?code=${code}&state=wrong`);
  assert.equal(reply.status(), 400);
  assert.equal(await page.title(), 'Вход не завершён');
  assert.equal(await page.textContent('p'), 'Вернитесь в «Сельван» и попробуйте снова.');
  assert.equal(page.url(), `http://127.0.0.1:${port}/oauth/callback`);
  assert.equal(await page.evaluate(() => window.__closedAt), undefined);
  // The return still waits: the valid one ends it.
  await page.goto(`http://127.0.0.1:${port}/oauth/callback?code=${code}&state=${state}`);
  assert.equal(await exited, 0);
});

test('success page removes the query, then asks to close the tab', async (t) => {
  const { exited, port } = await startReturn(t);
  const page = await openPage(t);
  const reply = await page.goto(`http://127.0.0.1:${port}/oauth/callback?state=${state}&code=${code}`);
  assert.equal(reply.status(), 200);
  assert.equal(await page.title(), 'Вы вошли в «Сельван»');
  assert.equal(await page.textContent('h1'), 'Вы вошли в «Сельван»');
  assert.equal(page.url(), `http://127.0.0.1:${port}/oauth/callback`);
  assert.equal(await page.evaluate(() => window.__closedAt), `http://127.0.0.1:${port}/oauth/callback`);
  assert.equal(await exited, 0);
});
