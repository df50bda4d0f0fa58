// How each answer of the state commands is drawn: which controls show, the texts, the
// pressed tab and the toolbar's own background.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  fileBrowser, openShell, snap, settle, visibleSet, colorOf, hex, screenshotPath, release,
} from './harness.mjs';

let browser;
before(async () => { browser = await fileBrowser(); });
after(() => browser?.close());

const TRANSPARENT = [0, 0, 0, 0];
const LIGHT_TOOLBAR = hex('#fafafa');

const cases = [
  {
    name: 'starting-computer',
    snapshot: snap({ tab: 'computer', phase: 'starting', title: 'Запускаем «Компьютер»' }),
    visible: ['tabs', 'startup-logo', 'startup'],
    heading: 'Запускаем «Компьютер»',
    pressed: 'computer',
  },
  {
    name: 'starting-server',
    snapshot: snap({ tab: 'server', phase: 'starting', title: 'Открываем кабинет', detail: 'Ждём ответа' }),
    visible: ['tabs', 'detail', 'startup'],
    heading: 'Открываем кабинет',
    detail: 'Ждём ответа',
    pressed: 'server',
  },
  {
    name: 'visible-computer',
    snapshot: snap({ tab: 'computer', phase: 'visible', title: null }),
    visible: ['tabs'],
    heading: '',
    pressed: 'computer',
  },
  {
    name: 'visible-server',
    snapshot: snap({ tab: 'server', phase: 'visible', title: 'Кабинет' }),
    visible: ['tabs'],
    heading: 'Кабинет',
    pressed: 'server',
  },
  {
    name: 'failed',
    snapshot: snap({ tab: 'computer', phase: 'failed', title: 'Не удалось запустить «Компьютер»', detail: 'exit status: 1' }),
    visible: ['tabs', 'retry', 'detail', 'startup'],
    heading: 'Не удалось запустить «Компьютер»',
    detail: 'exit status: 1',
    retry: 'Повторить запуск',
    pressed: 'computer',
  },
  {
    name: 'failed-empty-detail',
    snapshot: snap({ tab: 'server', phase: 'failed', title: 'Сбой', detail: '' }),
    visible: ['tabs', 'retry', 'startup'],
    heading: 'Сбой',
    retry: 'Повторить запуск',
    pressed: 'server',
  },
  {
    name: 'auth-unconfigured',
    snapshot: snap({ phase: 'auth-unconfigured', title: 'Вход не настроен' }),
    visible: ['startup'],
    heading: 'Вход не настроен',
    pressed: 'computer',
  },
  {
    name: 'auth-pending',
    snapshot: snap({ phase: 'auth-pending', title: 'Проверяем вход', link_available: true, browser_choice: true }),
    visible: ['startup'],
    heading: 'Проверяем вход',
    pressed: 'computer',
  },
  {
    name: 'auth-sign-in-providers',
    snapshot: snap({ phase: 'auth-sign-in', title: 'Войдите' }),
    visible: ['providers', 'startup'],
    heading: 'Войдите',
    pressed: 'computer',
  },
  {
    name: 'auth-sign-in-providers-link',
    snapshot: snap({ phase: 'auth-sign-in', title: 'Войдите', link_available: true }),
    visible: ['providers', 'link-toggle', 'startup'],
    heading: 'Войдите',
    pressed: 'computer',
  },
  {
    name: 'auth-sign-in-browser',
    // The browser choice wins over the link: no providers, no link toggle.
    snapshot: snap({ tab: 'server', phase: 'auth-sign-in', title: 'Войдите', browser_choice: true, link_available: true }),
    visible: ['browser-sign-in', 'startup'],
    heading: 'Войдите',
    pressed: 'server',
  },
  {
    name: 'auth-failed',
    snapshot: snap({ phase: 'auth-failed', title: 'Не удалось войти', detail: 'Не удалось связаться с кабинетом.' }),
    visible: ['retry', 'detail', 'startup'],
    heading: 'Не удалось войти',
    detail: 'Не удалось связаться с кабинетом.',
    retry: 'Повторить проверку',
    pressed: 'computer',
  },
];

test('each phase draws its own controls, texts and pressed tab', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const { page, report } = await openShell(tt, browser, { answers: { desktop_status: { value: c.snapshot } } });
      await settle(page);
      await page.screenshot({ path: screenshotPath('phase-' + c.name) });

      assert.deepEqual((await visibleSet(page)).sort(), [...c.visible].sort());
      const texts = await page.evaluate(() => ({
        heading: document.getElementById('status').textContent,
        detail: document.getElementById('detail').textContent,
        retry: document.getElementById('retry').textContent,
        pressed: ['computer', 'server'].map((id) => document.getElementById(id).getAttribute('aria-pressed')),
      }));
      assert.equal(texts.heading, c.heading);
      assert.equal(texts.detail, c.detail ?? '');
      if (c.retry) assert.equal(texts.retry, c.retry);
      assert.deepEqual(texts.pressed, [c.pressed === 'computer' ? 'true' : 'false', c.pressed === 'server' ? 'true' : 'false']);

      const tabsShown = c.visible.includes('tabs');
      assert.deepEqual(await colorOf(page, '#toolbar', 'backgroundColor'), tabsShown ? LIGHT_TOOLBAR : TRANSPARENT);
      assert.deepEqual(report, { violations: [], consoleErrors: [], pageErrors: [] });
    });
  }
});

test('before the first answer only the opening heading shows, on a bare toolbar', async (t) => {
  const { page } = await openShell(t, browser, { answers: { desktop_status: { hold: true } } });
  await settle(page);
  await page.screenshot({ path: screenshotPath('phase-before-answer') });
  assert.deepEqual(await visibleSet(page), ['startup']);
  assert.equal(await page.textContent('#status'), 'Открываем «Сельван»');
  assert.ok(await page.isVisible('#status'));
  assert.deepEqual(await colorOf(page, '#toolbar', 'backgroundColor'), TRANSPARENT);
  await release(page, 'desktop_status', { value: snap({ phase: 'visible', tab: 'server' }) });
  await settle(page);
  assert.deepEqual(await colorOf(page, '#toolbar', 'backgroundColor'), LIGHT_TOOLBAR);
});

test('the heading is kept for assistive technology while the logo stands in for it', async (t) => {
  const { page } = await openShell(t, browser, {
    answers: { desktop_status: { value: snap({ phase: 'starting', title: 'Запускаем «Компьютер»' }) } },
  });
  await settle(page);
  const box = await page.evaluate(() => {
    const r = document.getElementById('status').getBoundingClientRect();
    const logo = document.querySelector('#startup-logo img').getBoundingClientRect();
    return { w: r.width, h: r.height, logoW: logo.width, logoH: logo.height };
  });
  assert.ok(box.w <= 1 && box.h <= 1, `heading box ${box.w}x${box.h}`);
  assert.deepEqual([box.logoW, box.logoH], [100, 100]);
  const a11y = await page.locator('#startup').ariaSnapshot();
  assert.match(a11y, /heading "Запускаем «Компьютер»"/);
});

test('answers that are not snapshots are drawn as a failure instead of stopping the page', async (t) => {
  const bad = [
    { name: 'null', value: null },
    { name: 'text', value: 'visible' },
    { name: 'no phase', value: { tab: 'server' } },
  ];
  for (const b of bad) {
    await t.test(b.name, async (tt) => {
      const { page, report } = await openShell(tt, browser, {
        answers: {
          desktop_status: { value: b.value },
          desktop_retry_core: { value: snap({ phase: 'starting', title: 'Запускаем «Компьютер»' }) },
        },
      });
      await settle(page);
      assert.equal(await page.textContent('#status'), 'Не удалось открыть вкладку');
      assert.ok(await page.isVisible('#retry'));
      // The queue keeps working after the bad answer.
      await page.click('#retry');
      await settle(page);
      assert.equal(await page.textContent('#status'), 'Запускаем «Компьютер»');
      assert.deepEqual(report.pageErrors, []);
    });
  }
});
