// The sign-in buttons and the test-cabinet link form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { sourcePath } from '../support/browser.mjs';
import { fileBrowser, openShell, snap, settle, calls, names, release, screenshotPath } from './harness.mjs';

let browser;
before(async () => { browser = await fileBrowser(); });
after(() => browser?.close());

const SIGN_IN = snap({ phase: 'auth-sign-in', title: 'Войдите', link_available: true });
const signInCalls = async (page) => (await calls(page)).filter((c) => c.name === 'desktop_sign_in').map((c) => c.args);
const linkState = (page) => page.evaluate(() => ({
  formShown: document.getElementById('link-form').checkVisibility(),
  expanded: document.getElementById('link-toggle').getAttribute('aria-expanded'),
  toggle: document.getElementById('link-toggle').textContent,
  focused: document.activeElement && document.activeElement.id,
  email: document.getElementById('link-email').value,
  code: document.getElementById('link-code').value,
  message: document.getElementById('link-message').checkVisibility()
    ? document.getElementById('link-message').textContent : null,
}));

// A user reads the sign-in screen before choosing: clicks come at least this long after it
// appeared, past the guard against the tail of a double click.
const READ_MS = 500;

async function openSignIn(t, answers = {}) {
  const opened = await openShell(t, browser, {
    answers: { desktop_status: { value: SIGN_IN }, desktop_sign_in: { value: SIGN_IN }, ...answers },
  });
  await settle(opened.page);
  await opened.page.clock.runFor(READ_MS);
  return opened;
}

test('buttons queue their commands with their arguments', async (t) => {
  const cases = [
    { phase: snap({ phase: 'auth-sign-in', title: 'Войдите' }), click: '[data-provider="yandex"]', sent: ['desktop_sign_in', { provider: 'yandex', link: null }] },
    { phase: snap({ phase: 'auth-sign-in', title: 'Войдите' }), click: '[data-provider="vk"]', sent: ['desktop_sign_in', { provider: 'vk', link: null }] },
    { phase: snap({ phase: 'auth-sign-in', title: 'Войдите' }), click: '[data-provider="mail"]', sent: ['desktop_sign_in', { provider: 'mail', link: null }] },
    { phase: snap({ phase: 'auth-sign-in', title: 'Войдите', browser_choice: true }), click: '#browser-sign-in', sent: ['desktop_sign_in', { provider: null, link: null }] },
    { phase: snap({ phase: 'auth-failed', title: 'Не удалось войти' }), click: '#retry', sent: ['desktop_retry_core', {}] },
    { phase: snap({ phase: 'failed', title: 'Сбой' }), click: '#retry', sent: ['desktop_retry_core', {}] },
    { phase: snap({ phase: 'failed', title: 'Сбой' }), click: '#server', sent: ['desktop_select_tab', { tab: 'server' }] },
    { phase: snap({ phase: 'visible', tab: 'server' }), click: '#computer', sent: ['desktop_select_tab', { tab: 'computer' }] },
  ];
  for (const c of cases) {
    await t.test(`${c.phase.phase} ${c.click}`, async (tt) => {
      const { page } = await openShell(tt, browser, { answers: { desktop_status: { value: c.phase } } });
      await settle(page);
      await page.clock.runFor(READ_MS);
      await page.click(c.click);
      await settle(page);
      const last = (await calls(page)).at(-1);
      assert.deepEqual([last.name, last.args], c.sent);
    });
  }
});

test('the link toggle opens and closes the form', async (t) => {
  const { page } = await openSignIn(t);
  assert.deepEqual(await linkState(page), {
    formShown: false, expanded: 'false', toggle: 'Привязать тестовый кабинет', focused: '', email: '', code: '', message: null,
  });
  await page.click('#link-toggle');
  assert.deepEqual(await linkState(page), {
    formShown: true, expanded: 'true', toggle: 'Обычный вход', focused: 'link-email', email: '', code: '', message: null,
  });
  await page.fill('#link-email', 'user@example.com');
  await page.fill('#link-code', '123456');
  await page.screenshot({ path: screenshotPath('phase-auth-sign-in-link-form') });
  await page.click('#link-toggle');
  const closed = await linkState(page);
  assert.deepEqual({ ...closed, focused: undefined }, {
    formShown: false, expanded: 'false', toggle: 'Привязать тестовый кабинет', focused: undefined,
    email: 'user@example.com', code: '', message: null,
  });
});

test('the form stays open across answers while the link is offered', async (t) => {
  const { page } = await openSignIn(t, {
    desktop_sign_in: [
      { value: snap({ phase: 'auth-failed', title: 'Не удалось войти' }) },
    ],
    desktop_retry_core: { value: SIGN_IN },
  });
  await page.click('#link-toggle');
  await page.fill('#link-email', 'user@example.com');
  await page.fill('#link-code', '123456');
  await page.click('[data-provider="vk"]');
  await settle(page);
  assert.equal((await linkState(page)).formShown, false, 'hidden while no link is offered');
  await page.click('#retry');
  await settle(page);
  const state = await linkState(page);
  assert.equal(state.formShown, true);
  assert.equal(state.email, 'user@example.com');
  assert.equal(state.code, '', 'the code is used once');
});

test('signing in with the form closed sends no link, whatever the fields hold', async (t) => {
  const NO_LINK = snap({ phase: 'auth-sign-in', title: 'Войдите', link_available: false });
  const cases = [
    { name: 'closed with the toggle', closeWithToggle: true },
    // The form was left open, but the next answer no longer offers the link.
    { name: 'link no longer offered', closeWithToggle: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const { page } = await openSignIn(tt, { desktop_open_appearance: { value: NO_LINK } });
      await page.click('#link-toggle');
      await page.fill('#link-email', 'user@example.com');
      if (c.closeWithToggle) {
        await page.click('#link-toggle');
      } else {
        await page.fill('#link-code', '123456');
        await page.evaluate(() => window.svOpenAppearanceSettings());
        await settle(page);
        assert.equal((await linkState(page)).formShown, false);
      }
      await page.click('[data-provider="yandex"]');
      await settle(page);
      assert.deepEqual(await signInCalls(page), [{ provider: 'yandex', link: null }]);
    });
  }
});

test('signing in with the form open checks the e-mail and the six-digit code', async (t) => {
  const cases = [
    { email: '', code: '123456', sent: false },
    { email: 'user@example.com', code: '12345', sent: false },
    { email: 'user@example.com', code: '12a456', sent: false },
    { email: 'user@example.com', code: ' 12345', sent: false },
    { email: 'user@example.com', code: '１２３４５６', sent: false },
    { email: 'user', code: '123456', sent: false },
    { email: 'user@example.com', code: '', sent: false },
    { email: '  user@example.com  ', code: '004217', sent: { email: 'user@example.com', code: '004217' } },
  ];
  for (const c of cases) {
    await t.test(`${JSON.stringify(c.email)} ${JSON.stringify(c.code)}`, async (tt) => {
      const { page } = await openSignIn(tt);
      await page.click('#link-toggle');
      await page.fill('#link-email', c.email);
      await page.fill('#link-code', c.code);
      await page.click('[data-provider="mail"]');
      await settle(page);
      const state = await linkState(page);
      if (c.sent) {
        assert.deepEqual(await signInCalls(page), [{ provider: 'mail', link: c.sent }]);
        assert.equal(state.code, '');
        assert.equal(state.message, null);
      } else {
        assert.deepEqual(await signInCalls(page), []);
        assert.equal(state.message, 'Введите почту и шестизначный код.');
        assert.equal(state.code, c.code, 'nothing is emptied when nothing is sent');
      }
    });
  }
});

test('requesting a code', async (t) => {
  const cases = [
    { name: 'empty e-mail asks nothing', email: '   ', answer: null, during: null, after: null },
    { name: 'invalid e-mail asks nothing', email: 'user@', answer: null, during: null, after: null },
    {
      name: 'success', email: ' user@example.com ', answer: { value: null },
      during: 'Запрашиваем код…', after: 'Если письмо доступно, введите код и выберите сервис входа.', focus: 'link-code',
    },
    {
      name: 'rejection', email: 'user@example.com', answer: { reject: 'Слишком много запросов. Попробуйте позже.' },
      during: 'Запрашиваем код…', after: 'Слишком много запросов. Попробуйте позже.',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const { page } = await openSignIn(tt, { desktop_request_link_code: { hold: true } });
      await page.click('#link-toggle');
      await page.fill('#link-email', c.email);
      await page.click('#link-request');
      await settle(page);
      const requests = (await calls(page)).filter((x) => x.name === 'desktop_request_link_code');
      if (!c.answer) {
        assert.deepEqual(requests, []);
        assert.equal((await linkState(page)).message, null);
        assert.equal(await page.isDisabled('#link-request'), false);
        return;
      }
      assert.deepEqual(requests.map((x) => x.args), [{ email: 'user@example.com' }]);
      assert.equal((await linkState(page)).message, c.during);
      assert.equal(await page.isDisabled('#link-request'), true);
      await release(page, 'desktop_request_link_code', c.answer);
      await settle(page);
      const state = await linkState(page);
      assert.equal(state.message, c.after);
      assert.equal(await page.isDisabled('#link-request'), false);
      if (c.focus) assert.equal(state.focused, c.focus);
    });
  }
});

test('a code request runs beside a state command that is still waiting', async (t) => {
  const { page } = await openSignIn(t, { desktop_sign_in: { hold: true } });
  await page.click('[data-provider="vk"]');
  await page.click('#link-toggle');
  await page.fill('#link-email', 'user@example.com');
  await page.click('#link-request');
  await settle(page);
  const names = (await calls(page)).map((c) => c.name);
  assert.ok(names.includes('desktop_request_link_code'));
  assert.equal((await linkState(page)).message, 'Если письмо доступно, введите код и выберите сервис входа.');
  await release(page, 'desktop_sign_in', { value: SIGN_IN });
});

// A sign-in that failed shows «Повторить проверку»; without a stored session the retry answers
// with the sign-in screen at once, whose buttons then lie where the retry button was.
const FAILED = snap({ phase: 'auth-failed', title: 'Не удалось подключить аккаунт', detail: 'Не удалось связаться с кабинетом.' });
const PROVIDERS = snap({ phase: 'auth-sign-in', title: 'Войти в «Сельван»' });
const BROWSER_CHOICE = snap({ phase: 'auth-sign-in', title: 'Войти в «Сельван»', browser_choice: true });

const box = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}, selector);

/** The sign-in screen, a deliberate click on `button` that fails, then the failure screen.
 * Answers the page and where `button` lay on the sign-in screen. */
async function openFailed(t, signIn, button) {
  const opened = await openShell(t, browser, {
    answers: {
      desktop_status: { value: signIn },
      desktop_sign_in: [{ value: FAILED }, { value: signIn }],
      desktop_retry_core: { value: signIn },
    },
  });
  const { page } = opened;
  await settle(page);
  await page.clock.runFor(READ_MS);
  const where = await box(page, button);
  await page.click(button);
  await settle(page);
  assert.equal(await page.textContent('#retry'), 'Повторить проверку');
  await page.clock.runFor(READ_MS);
  return { ...opened, where };
}

test('the second click of a double click on the retry chooses no provider; a later click does', async (t) => {
  const cases = [
    { name: 'provider buttons', signIn: PROVIDERS, button: '[data-provider="vk"]', sent: { provider: 'vk', link: null } },
    { name: 'browser button', signIn: BROWSER_CHOICE, button: '#browser-sign-in', sent: { provider: null, link: null } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const { page, where } = await openFailed(tt, c.signIn, c.button);
      // A point of the retry button that the sign-in button covers once the first click is answered.
      const retry = await box(page, '#retry');
      const top = Math.max(retry.top, where.top);
      const bottom = Math.min(retry.bottom, where.bottom);
      assert.ok(top < bottom, `the retry button ${JSON.stringify(retry)} and ${c.button} ${JSON.stringify(where)} overlap`);
      const at = { x: (Math.max(retry.left, where.left) + Math.min(retry.right, where.right)) / 2, y: (top + bottom) / 2 };
      const before = await signInCalls(page);
      await page.mouse.dblclick(at.x, at.y);
      await settle(page);
      assert.ok(await page.evaluate(({ x, y, sel }) => document.elementFromPoint(x, y).closest('button') ===
        document.querySelector(sel), { ...at, sel: c.button }), 'the second click landed on the sign-in button');
      assert.deepEqual((await names(page)).filter((n) => n === 'desktop_retry_core'), ['desktop_retry_core']);
      assert.deepEqual(await signInCalls(page), before, 'the double click chose a provider');
      await page.clock.runFor(READ_MS);
      await page.click(c.button);
      await settle(page);
      assert.deepEqual((await signInCalls(page)).slice(before.length), [c.sent]);
    });
  }
});

test('the guard lasts a double click\'s span from when the sign-in screen replaced another', async (t) => {
  const targets = ['[data-provider="yandex"]', '[data-provider="vk"]', '[data-provider="mail"]', '#browser-sign-in'];
  for (const target of targets) {
    await t.test(target, async (tt) => {
      const { page } = await openFailed(tt, target === '#browser-sign-in' ? BROWSER_CHOICE : PROVIDERS, target);
      await page.click('#retry');
      await settle(page);
      // Each wait is counted from the screen change, not from the last click.
      for (const [wait, elapsed] of [[0, 0], [200, 200], [249, 449]]) {
        await page.clock.runFor(wait);
        await page.click(target);
        await settle(page);
        assert.equal((await signInCalls(page)).length, 1, `a click ${elapsed} ms after the screen appeared chose`);
      }
      await page.clock.runFor(1);
      await page.click(target);
      await settle(page);
      assert.equal((await signInCalls(page)).length, 2, 'a click 450 ms after the screen appeared signs in');
    });
  }
});

test('answers that keep the sign-in screen do not start the guard again', async (t) => {
  // An answer that draws the same screen again (here the appearance settings asked from the page)
  // leaves the buttons where they were: a click right after it is deliberate.
  const { page } = await openSignIn(t, { desktop_open_appearance: { value: SIGN_IN } });
  await page.evaluate(() => window.svOpenAppearanceSettings());
  await settle(page);
  await page.click('[data-provider="yandex"]');
  await settle(page);
  assert.deepEqual(await signInCalls(page), [{ provider: 'yandex', link: null }]);
});

test('a provider chosen with the keyboard or by a script is not held back', async (t) => {
  const cases = [
    { name: 'keyboard', press: (page) => page.focus('[data-provider="mail"]').then(() => page.keyboard.press('Enter')) },
    { name: 'script', press: (page) => page.evaluate(() => document.querySelector('[data-provider="mail"]').click()) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const { page } = await openFailed(tt, PROVIDERS, '[data-provider="mail"]');
      await page.click('#retry');
      await settle(page);
      await c.press(page);
      await settle(page);
      assert.deepEqual((await signInCalls(page)).slice(1), [{ provider: 'mail', link: null }]);
    });
  }
});

test('the largest calls the page makes fit well within the bounds of a page call', async (t) => {
  // The bounds as the window shell's web process applies them.
  const limits = Object.fromEntries([...readFileSync(sourcePath('src/platform/shell/page_call_limits.h'), 'utf8')
    .matchAll(/^#define (SELVAN_COMMAND_\w+_LIMIT) (\d+)$/gm)].map(([, name, value]) => [name, Number(value)]));
  assert.ok(limits.SELVAN_COMMAND_NAME_LIMIT > 0 && limits.SELVAN_COMMAND_ARGS_LIMIT > 0, JSON.stringify(limits));
  // The longest address the e-mail field takes: 254 characters, labels of at most 63.
  const email = `${'a'.repeat(64)}@${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(61)}`;
  assert.equal(email.length, 254);
  const { page } = await openSignIn(t, { desktop_request_link_code: { value: null } });
  await page.click('#link-toggle');
  await page.fill('#link-email', email);
  await page.click('#link-request');
  await settle(page);
  await page.fill('#link-code', '123456');
  await page.click('[data-provider="yandex"]');
  await settle(page);
  const made = await calls(page);
  const linkCalls = made.filter((c) => c.name === 'desktop_request_link_code' || c.name === 'desktop_sign_in');
  assert.deepEqual(linkCalls.map((c) => [c.name, c.args]), [
    ['desktop_request_link_code', { email }],
    ['desktop_sign_in', { provider: 'yandex', link: { email, code: '123456' } }],
  ]);
  const bytes = (text) => Buffer.byteLength(text, 'utf8');
  const name = Math.max(...made.map((c) => bytes(c.name)));
  const args = Math.max(...made.map((c) => bytes(JSON.stringify(c.args))));
  t.diagnostic(`largest call: a name of ${name} bytes, arguments of ${args} bytes`);
  // Ample room: a tenfold margin at least.
  assert.ok(name * 10 <= limits.SELVAN_COMMAND_NAME_LIMIT, `${name} bytes of name`);
  assert.ok(args * 10 <= limits.SELVAN_COMMAND_ARGS_LIMIT, `${args} bytes of arguments`);
});
