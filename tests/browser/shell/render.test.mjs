// How each answer of the state commands is drawn: which controls show, the texts, the
// pressed tab and the toolbar's own background.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  fileBrowser, openShell, snap, settle, visibleSet, colorOf, hex, screenshotPath, release, WINDOWS_UA,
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
  // The sign-in snapshots exactly as the native side sends them, titles and details included.
  {
    name: 'auth-unconfigured-as-sent',
    snapshot: snap({ tab: 'server', phase: 'auth-unconfigured', title: 'Войти в «Сельван»', detail: 'Для этой сборки нужен адрес тестового центра авторизации.' }),
    visible: ['detail', 'startup'],
    heading: 'Войти в «Сельван»',
    detail: 'Для этой сборки нужен адрес тестового центра авторизации.',
    pressed: 'server',
  },
  {
    name: 'auth-pending-interactive',
    snapshot: snap({ phase: 'auth-pending', title: 'Завершите вход в браузере', detail: 'После входа приложение подключит «Компьютер» автоматически.', browser_choice: true }),
    visible: ['detail', 'startup'],
    heading: 'Завершите вход в браузере',
    detail: 'После входа приложение подключит «Компьютер» автоматически.',
    pressed: 'computer',
  },
  {
    name: 'auth-sign-in-browser-as-sent',
    snapshot: snap({ phase: 'auth-sign-in', title: 'Войти в «Сельван»', browser_choice: true }),
    visible: ['browser-sign-in', 'startup'],
    heading: 'Войти в «Сельван»',
    pressed: 'computer',
  },
  {
    name: 'failed-core-as-sent',
    snapshot: snap({ phase: 'failed', title: 'Не удалось запустить «Компьютер»', detail: 'Процесс DSH завершился (signal: 9 (SIGKILL)).' }),
    visible: ['tabs', 'retry', 'detail', 'startup'],
    heading: 'Не удалось запустить «Компьютер»',
    detail: 'Процесс DSH завершился (signal: 9 (SIGKILL)).',
    retry: 'Повторить запуск',
    pressed: 'computer',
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

// Boxes of the elements, rounded to a hundredth of a pixel: { left, top, right, bottom, width, height }.
const boxes = (page, selectors) => page.evaluate((list) => Object.fromEntries(list.map((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  const round = (v) => Math.round(v * 100) / 100;
  return [sel, { left: round(r.left), top: round(r.top), right: round(r.right), bottom: round(r.bottom), width: round(r.width), height: round(r.height) }];
})), selectors);

test('the toolbar drags the window from its empty area and leaves its buttons clickable', async (t) => {
  const { page } = await openShell(t, browser, {
    userAgent: WINDOWS_UA,
    answers: { desktop_status: { value: snap({ phase: 'failed', title: 'Не удалось запустить «Компьютер»' }) } },
  });
  await settle(page);
  const b = await boxes(page, ['#toolbar', '.window-drag', '#computer', '#server', '#tabs', '[data-window-action=close]']);
  assert.deepEqual(b['.window-drag'], b['#toolbar'], 'the drag area covers the whole toolbar');
  const centre = (r) => [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
  const points = [
    { name: 'left end', at: [4, 21], hit: 'window-drag' },
    { name: 'between the tabs and the window buttons', at: [b['#tabs'].right + 40, 21], hit: 'window-drag' },
    { name: 'above the tab pill', at: [centre(b['#tabs'])[0], 1], hit: 'window-drag' },
    { name: 'tab "Компьютер"', at: centre(b['#computer']), hit: 'computer' },
    { name: 'tab "Сервер"', at: centre(b['#server']), hit: 'server' },
    { name: 'close button', at: centre(b['[data-window-action=close]']), hit: 'close' },
  ];
  for (const p of points) {
    const hit = await page.evaluate(([x, y]) => {
      const el = document.elementFromPoint(x, y);
      return el.id || el.dataset.windowAction || el.className;
    }, p.at);
    assert.equal(hit, p.hit, p.name);
  }
});

test('the tabs, the window buttons and the start screen sit where the layout puts them', async (t) => {
  const cases = [
    {
      name: 'wide window, failed core',
      viewport: { width: 900, height: 600 },
      snapshot: snap({ phase: 'failed', title: 'Не удалось запустить «Компьютер»', detail: 'exit status: 1' }),
      check(b) {
        // The tab pill is centred in the toolbar, its buttons at least 88 x 26.
        assert.ok(Math.abs((b['#tabs'].left + b['#tabs'].right) / 2 - 450) <= 0.5, `tabs ${JSON.stringify(b['#tabs'])}`);
        assert.ok(Math.abs((b['#tabs'].top + b['#tabs'].bottom) / 2 - 21) <= 0.5, 'tabs centred vertically');
        for (const tab of ['#computer', '#server']) {
          assert.ok(b[tab].width >= 88, `${tab} width ${b[tab].width}`);
          assert.equal(b[tab].height, 26, `${tab} height`);
        }
        // Window buttons of 42 x 34 at the right end.
        assert.deepEqual([b['[data-window-action=close]'].width, b['[data-window-action=close]'].height, b['[data-window-action=close]'].right], [42, 34, 900]);
        assert.equal(b['#window-controls'].right, 900);
        // The start screen fills the rest; the notice is 370 wide and centred in it.
        assert.deepEqual([b['#startup'].top, b['#startup'].bottom], [42, 600]);
        assert.deepEqual([b['.notice'].left, b['.notice'].width], [265, 370]);
        assert.equal(b['#retry'].top - b['#detail'].bottom, 16);
      },
    },
    {
      name: 'wide window, sign-in',
      viewport: { width: 900, height: 600 },
      snapshot: snap({ phase: 'auth-sign-in', title: 'Войти в «Сельван»' }),
      check(b) {
        assert.deepEqual([b['#providers'].left, b['#providers'].width], [325, 250]);
      },
    },
    {
      name: 'narrow window, sign-in',
      viewport: { width: 280, height: 560 },
      snapshot: snap({ phase: 'auth-sign-in', title: 'Войти в «Сельван»' }),
      check(b) {
        // 24px padding on either side leaves 232 for the notice, and the provider group
        // (at most 250) shrinks with it.
        assert.deepEqual([b['.notice'].left, b['.notice'].width], [24, 232]);
        assert.deepEqual([b['#providers'].left, b['#providers'].width], [24, 232]);
        assert.equal(b['#providers'].top - b['#status'].bottom, 20);
        assert.equal(b['[data-provider=vk]'].top - b['[data-provider=yandex]'].bottom, 8);
        assert.equal(b['[data-provider=yandex]'].width, 232);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const { page } = await openShell(tt, browser, {
        userAgent: WINDOWS_UA, viewport: c.viewport, answers: { desktop_status: { value: c.snapshot } },
      });
      await settle(page);
      c.check(await boxes(page, ['#tabs', '#computer', '#server', '#window-controls', '[data-window-action=close]',
        '#startup', '.notice', '#status', '#detail', '#retry', '#providers', '[data-provider=yandex]', '[data-provider=vk]']));
    });
  }
});
