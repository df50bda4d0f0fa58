// Polling and the command queue, on Playwright's fake clock: no real waiting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileBrowser, openShell, snap, settle, names, calls, stand, release } from './harness.mjs';

let browser;
before(async () => { browser = await fileBrowser(); });
after(() => browser?.close());

const statusCount = async (page) => (await names(page)).filter((n) => n === 'desktop_status').length;

const pollCases = [
  { phase: 'starting', tab: 'computer', every: 200 },
  { phase: 'starting', tab: 'server', every: 200 },
  { phase: 'auth-pending', tab: 'computer', every: 200 },
  { phase: 'visible', tab: 'computer', every: 1500 },
  { phase: 'visible', tab: 'server', every: null },
  { phase: 'failed', tab: 'computer', every: null },
  { phase: 'auth-sign-in', tab: 'computer', every: null },
  { phase: 'auth-failed', tab: 'computer', every: null },
  { phase: 'auth-unconfigured', tab: 'server', every: null },
];

test('polls after each answer only while something is under way', async (t) => {
  for (const c of pollCases) {
    await t.test(`${c.phase} on ${c.tab}`, async (tt) => {
      const { page } = await openShell(tt, browser, {
        answers: { desktop_status: { value: snap({ phase: c.phase, tab: c.tab }) } },
      });
      await settle(page);
      assert.equal(await statusCount(page), 1);
      if (c.every === null) {
        await page.clock.runFor(10_000);
        await settle(page);
        assert.equal(await statusCount(page), 1);
        return;
      }
      // Twice in a row, to see that each answer schedules the next poll.
      for (const expected of [2, 3]) {
        await page.clock.runFor(c.every - 1);
        await settle(page);
        assert.equal(await statusCount(page), expected - 1, 'polled early');
        await page.clock.runFor(1);
        await settle(page);
        assert.equal(await statusCount(page), expected, 'did not poll on time');
      }
    });
  }
});

test('polling stops once the answer no longer asks for it', async (t) => {
  const { page } = await openShell(t, browser, {
    answers: {
      desktop_status: [
        { value: snap({ phase: 'starting' }) },
        { value: snap({ phase: 'starting' }) },
        { value: snap({ phase: 'failed', title: 'Не удалось запустить «Компьютер»' }) },
      ],
    },
  });
  await settle(page);
  for (let i = 0; i < 4; i += 1) {
    await page.clock.runFor(200);
    await settle(page);
  }
  assert.equal(await statusCount(page), 3);
  assert.equal(await page.textContent('#status'), 'Не удалось запустить «Компьютер»');
});

test('a command queued by the user cancels the pending poll', async (t) => {
  const { page } = await openShell(t, browser, {
    answers: {
      desktop_status: { value: snap({ phase: 'starting' }) },
      desktop_select_tab: { hold: true },
    },
  });
  await settle(page);
  await page.clock.runFor(150);
  await page.click('#server');
  await settle(page);
  // The poll due at 200 ms must not have been queued behind the held click.
  await page.clock.runFor(1000);
  await release(page, 'desktop_select_tab', { value: snap({ phase: 'visible', tab: 'server' }) });
  await settle(page);
  await page.clock.runFor(10_000);
  await settle(page);
  assert.deepEqual((await names(page)).filter((n) => n !== 'desktop_check_update'),
    ['desktop_status', 'desktop_select_tab']);
});

test('state commands never overlap and run in the order issued', async (t) => {
  const { page } = await openShell(t, browser, {
    answers: {
      desktop_status: { hold: true },
      desktop_select_tab: { hold: true },
      desktop_open_appearance: { hold: true },
      desktop_retry_core: { hold: true },
    },
  });
  await settle(page);
  // The start-up status is in flight; the tabs are still hidden, so drive the queue through
  // the page function and the tab buttons once they show.
  await page.evaluate(() => window.svOpenAppearanceSettings());
  await settle(page);
  assert.deepEqual((await stand(page)).pending, ['desktop_status']);

  await release(page, 'desktop_status', { value: snap({ phase: 'failed', tab: 'computer', title: 'x' }) });
  await settle(page);
  assert.deepEqual((await stand(page)).pending, ['desktop_open_appearance']);
  await page.click('#server');
  await page.click('#retry');
  await settle(page);
  assert.deepEqual((await stand(page)).pending, ['desktop_open_appearance']);

  await release(page, 'desktop_open_appearance', { value: snap({ phase: 'failed', tab: 'server', title: 'y' }) });
  await settle(page);
  assert.deepEqual((await stand(page)).pending, ['desktop_select_tab']);
  await release(page, 'desktop_select_tab', { reject: 'Оболочка недоступна.' });
  await settle(page);
  assert.deepEqual((await stand(page)).pending, ['desktop_retry_core']);
  await release(page, 'desktop_retry_core', { value: snap({ phase: 'failed', tab: 'computer', title: 'z' }) });
  await settle(page);

  const state = (await calls(page)).filter((c) => c.name !== 'desktop_check_update');
  assert.deepEqual(state, [
    { name: 'desktop_status', args: {} },
    { name: 'desktop_open_appearance', args: {} },
    { name: 'desktop_select_tab', args: { tab: 'server' } },
    { name: 'desktop_retry_core', args: {} },
  ]);
  assert.equal((await stand(page)).overlaps, 0);
  // A rejection in the middle did not stop the queue, and the last answer is the one drawn.
  assert.equal(await page.textContent('#status'), 'z');
});
