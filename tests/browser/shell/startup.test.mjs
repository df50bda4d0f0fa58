// Start-up of the page, the stored tab, rejected commands and the update strip.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileBrowser, openShell, snap, settle, calls, names, stand, release, visibleSet } from './harness.mjs';

let browser;
before(async () => { browser = await fileBrowser(); });
after(() => browser?.close());

const firstStateCall = async (page) => (await calls(page)).find((c) => c.name !== 'desktop_check_update');
const storedTab = (page) => page.evaluate(() => localStorage.getItem('selvan-preview-tab'));

test('the first command follows the stored tab', async (t) => {
  const cases = [
    { stored: undefined, first: { name: 'desktop_status', args: {} } },
    { stored: 'server', first: { name: 'desktop_select_tab', args: { tab: 'server' } } },
    { stored: 'computer', first: { name: 'desktop_select_tab', args: { tab: 'computer' } } },
    { stored: 'Server', first: { name: 'desktop_status', args: {} } },
    { stored: '', first: { name: 'desktop_status', args: {} } },
    { broken: true, first: { name: 'desktop_status', args: {} } },
  ];
  for (const c of cases) {
    await t.test(c.broken ? 'storage unavailable' : `stored ${JSON.stringify(c.stored)}`, async (tt) => {
      const { page, report } = await openShell(tt, browser, { storedTab: c.stored, brokenStorage: c.broken });
      await settle(page);
      assert.deepEqual(await firstStateCall(page), c.first);
      assert.equal((await names(page)).filter((n) => n === 'desktop_check_update').length, 1);
      assert.deepEqual(report.pageErrors, []);
    });
  }
});

test('the tab of tab and appearance answers is remembered, others are not', async (t) => {
  const { page } = await openShell(t, browser, {
    answers: {
      desktop_status: { value: snap({ phase: 'failed', tab: 'computer', title: 'x' }) },
      desktop_select_tab: { value: snap({ phase: 'visible', tab: 'server' }) },
      desktop_retry_core: { value: snap({ phase: 'failed', tab: 'computer', title: 'x' }) },
      desktop_open_appearance: { value: snap({ phase: 'visible', tab: 'server' }) },
    },
  });
  await settle(page);
  assert.equal(await storedTab(page), null, 'desktop_status stores nothing');
  await page.click('#server');
  await settle(page);
  assert.equal(await storedTab(page), 'server');
  await page.evaluate(() => localStorage.setItem('selvan-preview-tab', 'computer'));
  await page.evaluate(() => window.svOpenAppearanceSettings());
  await settle(page);
  assert.equal(await storedTab(page), 'server');
});

test('a broken storage does not stop a tab change', async (t) => {
  const { page, report } = await openShell(t, browser, {
    brokenStorage: true,
    answers: {
      desktop_status: { value: snap({ phase: 'visible', tab: 'computer' }) },
      desktop_select_tab: { value: snap({ phase: 'visible', tab: 'server' }) },
    },
  });
  await settle(page);
  await page.click('#server');
  await settle(page);
  assert.equal(await page.getAttribute('#server', 'aria-pressed'), 'true');
  assert.equal(await page.textContent('#status'), '');
  assert.deepEqual(report.pageErrors, []);
});

test('a rejected state command is drawn as a failure of the tab it asked for', async (t) => {
  const cases = [
    { command: 'tab', pressed: ['false', 'true'] },
    { command: 'status', pressed: ['false', 'false'] },
  ];
  for (const c of cases) {
    await t.test(c.command, async (tt) => {
      const { page } = await openShell(tt, browser, {
        answers: c.command === 'tab'
          ? {
            desktop_status: { value: snap({ phase: 'starting', tab: 'computer' }) },
            desktop_select_tab: { reject: 'Не удалось открыть встроенную страницу.' },
          }
          : { desktop_status: { reject: 'Приложение закрывается.' } },
      });
      await settle(page);
      if (c.command === 'tab') {
        await page.click('#server');
        await settle(page);
      }
      const view = await page.evaluate(() => ({
        heading: document.getElementById('status').textContent,
        detail: document.getElementById('detail').textContent,
        retry: document.getElementById('retry').textContent,
        pressed: ['computer', 'server'].map((id) => document.getElementById(id).getAttribute('aria-pressed')),
      }));
      assert.deepEqual(view, {
        heading: 'Не удалось открыть вкладку',
        detail: c.command === 'tab' ? 'Не удалось открыть встроенную страницу.' : 'Приложение закрывается.',
        retry: 'Повторить запуск',
        pressed: c.pressed,
      });
      assert.deepEqual((await visibleSet(page)).sort(), ['detail', 'retry', 'startup', 'tabs']);
      const before = (await calls(page)).length;
      await page.clock.runFor(10_000);
      await settle(page);
      assert.equal((await calls(page)).length, before, 'a failure schedules no poll');
    });
  }
});

test('the update strip shows the offered version and nothing on no offer', async (t) => {
  const cases = [
    { name: 'label', answer: { value: '2.4.0 (318)' }, message: 'Доступна версия 2.4.0 (318)' },
    { name: 'label with spaces kept', answer: { value: ' 2.4.0 ' }, message: 'Доступна версия  2.4.0 ' },
    { name: 'null', answer: { value: null }, message: null },
    { name: 'empty', answer: { value: '' }, message: null },
    { name: 'not a text', answer: { value: { label: '2.4.0' } }, message: null },
    { name: 'rejected', answer: { reject: 'Проверка обновлений недоступна.' }, message: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const { page, report } = await openShell(tt, browser, {
        answers: {
          desktop_status: { value: snap({ phase: 'visible', tab: 'server' }) },
          desktop_check_update: c.answer,
        },
      });
      await settle(page);
      const shown = await page.isVisible('#update-strip');
      assert.equal(shown, c.message !== null);
      if (c.message !== null) assert.equal(await page.textContent('#update-message'), c.message);
      assert.deepEqual(report.pageErrors, []);
      assert.deepEqual(report.consoleErrors, []);
    });
  }
});

test('the toolbar and the update strip together end where the panes begin', async (t) => {
  const { page } = await openShell(t, browser, {
    answers: {
      desktop_status: { value: snap({ phase: 'visible', tab: 'server' }) },
      desktop_check_update: { value: 'Очень длинная метка версии, которая не помещается в одну строку окна '.repeat(4) },
    },
    viewport: { width: 420, height: 500 },
  });
  await settle(page);
  const box = await page.evaluate(() => ({
    toolbar: document.getElementById('toolbar').getBoundingClientRect().bottom,
    strip: document.getElementById('update-strip').getBoundingClientRect().bottom,
  }));
  assert.deepEqual(box, { toolbar: 42, strip: 80 });
});

test('"Обновить" reports the opening and is disabled while it runs', async (t) => {
  for (const c of [
    { answer: { value: null }, message: 'Скачивание открыто в браузере' },
    { answer: { reject: 'Адрес скачивания недоступен.' }, message: 'Не удалось открыть скачивание' },
  ]) {
    await t.test(c.message, async (tt) => {
      const { page } = await openShell(tt, browser, {
        answers: { desktop_check_update: { value: '2.4.0' }, desktop_open_update: { hold: true } },
      });
      await settle(page);
      await page.click('#update-open');
      await settle(page);
      assert.equal(await page.isDisabled('#update-open'), true);
      await release(page, 'desktop_open_update', c.answer);
      await settle(page);
      assert.equal(await page.isDisabled('#update-open'), false);
      assert.equal(await page.textContent('#update-message'), c.message);
      assert.ok(await page.isVisible('#update-strip'));
      assert.deepEqual((await calls(page)).filter((x) => x.name === 'desktop_open_update'),
        [{ name: 'desktop_open_update', args: {} }]);
    });
  }
});

test('"Позже" hides the strip only when the offer was cleared', async (t) => {
  for (const c of [
    { answer: { value: null }, shown: false },
    { answer: { reject: 'Оболочка недоступна.' }, shown: true },
  ]) {
    await t.test(c.shown ? 'rejected' : 'cleared', async (tt) => {
      const { page } = await openShell(tt, browser, {
        answers: { desktop_check_update: { value: '2.4.0' }, desktop_dismiss_update: c.answer },
      });
      await settle(page);
      await page.click('#update-dismiss');
      await settle(page);
      assert.equal(await page.isVisible('#update-strip'), c.shown);
      assert.equal(await page.textContent('#update-message'), 'Доступна версия 2.4.0');
      assert.deepEqual((await stand(page)).pending, []);
    });
  }
});
