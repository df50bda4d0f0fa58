// The Liquid style layer, as the computer pane's script lays it over the stand-in core page: computed
// styles of representative elements under each switch, the three scenes and their animations.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { sharedBrowser, startServer, artifactDir, keptPage, originScript } from '../support/browser.mjs';
import { paneScript, prefs, record, coreRoot } from './support.mjs';

let browser;
before(async () => {
  browser = await sharedBrowser();
});
after(async () => {
  await browser?.close();
});

// options.preferences: the appearance at mounting (undefined: none; false: no script at all). The
// stand-in core comes from a server of the test's own, into the page kept for the file (keptPage)
// at the test's width and motion preference; reduced transparency needs a page of its own.
async function openStyled(t, preferences, { width = 1100, reducedMotion = 'no-preference', reducedTransparency = false } = {}) {
  const server = await startServer({ root: coreRoot });
  let page;
  if (reducedTransparency) {
    const context = await browser.browser.newContext({ viewport: { width, height: 720 }, reducedMotion });
    t.after(async () => {
      await context.close();
      await server.close();
    });
    page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-reduced-transparency', value: 'reduce' }] });
  } else {
    ({ page } = await keptPage(browser.browser, { viewport: { width: 1100, height: 720 } }));
    t.after(() => server.close());
    await page.setViewportSize({ width, height: 720 });
    await page.emulateMedia({ reducedMotion });
  }
  if (preferences !== false) {
    await originScript(page, server.origin, paneScript('computer', server.origin, preferences && record(preferences)));
  }
  await page.goto(server.url('/'));
  return page;
}

const token = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const style = (page, selector, props, pseudo = null) => page.$eval(selector, (el, [ps, pseudoEl]) => {
  const cs = getComputedStyle(el, pseudoEl);
  return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
}, [props, pseudo]);

test('the base palette in the light and the dark theme', async (t) => {
  const cases = [
    { theme: 'light', body: 'rgb(231, 238, 245)', ink: 'rgb(23, 44, 60)', panel: 'rgba(247, 250, 255, 0.83)', composer: 'rgb(244, 247, 252)', line: 'rgba(59, 87, 115, 0.18)' },
    { theme: 'dark', body: 'rgb(21, 39, 61)', ink: 'rgb(237, 242, 252)', panel: 'rgba(21, 35, 55, 0.87)', composer: 'rgb(35, 52, 74)', line: 'rgba(196, 220, 255, 0.16)' },
  ];
  for (const c of cases) {
    await t.test(c.theme, async (t2) => {
      const page = await openStyled(t2, prefs({ theme: c.theme }));
      assert.deepEqual(await style(page, 'body', ['background-color', 'color']), { 'background-color': c.body, color: c.ink });
      assert.deepEqual(await style(page, '.chat-wrap', ['background-color', 'border-top-color', 'border-top-left-radius', 'backdrop-filter']),
        { 'background-color': c.panel, 'border-top-color': c.line, 'border-top-left-radius': '26px', 'backdrop-filter': 'blur(22px)' });
      assert.equal((await style(page, '.composer', ['background-color'])) ['background-color'], c.composer);
      // The core's own design tokens follow the layer's.
      assert.equal((await style(page, '.sv-shared-appearance-settings', ['color'])).color, c.ink);
      // A selector with Cyrillic text survives the trip into the script as a JSON string.
      assert.deepEqual(await style(page, 'nav[aria-label="Основная навигация"] > a.active', ['border-top-left-radius', 'color']),
        { 'border-top-left-radius': '12px', color: c.ink });
    });
  }
});

test('a tone sets its glows and floor, the aurora floor only in the light theme', async (t) => {
  const cases = [
    { tone: 'blue', theme: 'light', glow: '#b4cfed', floor: '#e7eef5' },
    { tone: 'sage', theme: 'light', glow: '#afcbbd', floor: '#e4ece8' },
    { tone: 'sage', theme: 'dark', glow: '#33594e', floor: '#162c2b' },
    { tone: 'graphite', theme: 'dark', glow: '#303945', floor: '#171c24' },
    { tone: 'aurora', theme: 'light', glow: '#b4cfed', floor: '#151d38' },
    { tone: 'aurora', theme: 'dark', glow: '#355785', floor: '#15273d' },
    { tone: 'lagoon', theme: 'dark', glow: '#355785', floor: '#15373f' },
    { tone: 'unknown', theme: 'light', glow: '#b4cfed', floor: '#e7eef5' },
  ];
  const page = await openStyled(t, prefs());
  for (const c of cases) {
    await t.test(`${c.tone} ${c.theme}`, async () => {
      await page.evaluate((p) => window.svDesktopAppearance.apply(p), prefs({ tone: c.tone, theme: c.theme }));
      assert.deepEqual([await token(page, '--liquid-glow'), await token(page, '--liquid-floor')], [c.glow, c.floor]);
    });
  }
});

test('glass "false" and reduced transparency give the same solid panels', async (t) => {
  const solid = {
    light: { panel: 'rgb(241, 245, 250)', side: 'rgb(230, 237, 246)' },
    dark: { panel: 'rgb(28, 43, 64)', side: 'rgb(28, 43, 64)' },
  };
  const cases = [
    { name: 'glass false', glass: false, reducedTransparency: false },
    { name: 'reduced transparency', glass: true, reducedTransparency: true },
    { name: 'both', glass: false, reducedTransparency: true },
  ];
  for (const c of cases) {
    for (const theme of ['light', 'dark']) {
      await t.test(`${c.name}, ${theme}`, async (t2) => {
        const page = await openStyled(t2, prefs({ glass: c.glass, theme }), { reducedTransparency: c.reducedTransparency });
        assert.deepEqual(await style(page, '.chat-wrap', ['background-color', 'backdrop-filter']),
          { 'background-color': solid[theme].panel, 'backdrop-filter': 'none' });
        assert.equal((await style(page, '.sv-desktop-sidebar > .sticky', ['background-color']))['background-color'], solid[theme].side);
      });
    }
  }
});

test('chat "transparent" turns the messages into the panels and keeps the sidebar and composer panels', async (t) => {
  const cases = [{ width: 1100, padding: '18px 22px' }, { width: 639, padding: '14px 16px' }];
  for (const c of cases) {
    await t.test(`${c.width}px`, async (t2) => {
      const page = await openStyled(t2, prefs({ chatSurface: 'transparent' }), { width: c.width });
      assert.deepEqual(await style(page, '.chat-wrap', ['background-color', 'box-shadow', 'backdrop-filter']),
        { 'background-color': 'rgba(0, 0, 0, 0)', 'box-shadow': 'none', 'backdrop-filter': 'none' });
      assert.deepEqual(await style(page, '.msg.assistant > .body', ['background-color', 'padding', 'border-bottom-left-radius']),
        { 'background-color': 'rgb(244, 247, 252)', padding: c.padding, 'border-bottom-left-radius': '7px' });
      assert.equal((await style(page, '.sv-desktop-sidebar > .sticky', ['background-color']))['background-color'], 'rgba(242, 247, 255, 0.75)');
      assert.equal((await style(page, '.composer', ['background-color']))['background-color'], 'rgb(244, 247, 252)');
      assert.equal((await style(page, '.hWmORq_root', ['background-color']))['background-color'], 'rgb(244, 247, 252)');
    });
  }
});

// Pieces of the core's markup that the stand-in page does not render itself: the tabbed settings page,
// the sidebar's resize handle and hover edge, and the narrow-window sidebar.
const addMarkup = (page) => page.evaluate(() => {
  const extra = document.createElement('div');
  extra.innerHTML = '<main id="tabbed"><nav class="st-tabs">Вкладки</nav></main>' +
    '<div class="sb-resizer"></div><div class="sb-hover-edge"></div>' +
    '<div id="mobile-sidebar"><aside>Меню</aside></div>';
  document.body.append(extra);
});

test('the layout follows the window width, for the earlier markup and the 0.2.0-rc.2 adapter alike', async (t) => {
  const transparent = 'rgba(0, 0, 0, 0)';
  const cases = [
    { width: 1100, want: {
      '.sv-shell': { 'padding-top': '8px', 'column-gap': '8px' },
      '.sv-desktop-sidebar': { position: 'sticky', top: '8px', 'overflow-y': 'visible', height: '704px', 'align-self': 'flex-start' },
      '.sv-desktop-sidebar > .sticky': { height: '704px', top: '0px' },
      '.sv-workspace': { height: '704px' },
      '.chat-wrap': { 'border-top-left-radius': '26px' },
      '#tabbed': { 'padding-top': '0px' },
      'nav.st-tabs': { position: 'sticky', top: '8px', 'padding-top': '10px', 'border-top-left-radius': '20px' },
      '.sb-resizer': { right: '-12px', width: '16px' },
      '#scroll.chat-scroll': { 'margin-bottom': '-28px', 'padding-bottom': '30px', 'padding-left': '0px' },
      '.composer-wrap': { 'padding-top': '12px', 'padding-bottom': '22px' },
      '.pI_x6G_frame': { 'background-color': transparent, 'padding-top': '8px', 'column-gap': '8px', 'box-sizing': 'border-box' },
      '.pI_x6G_sidebarCol': { 'background-color': 'rgba(242, 247, 255, 0.75)', 'border-top-left-radius': '20px', 'backdrop-filter': 'blur(22px)' },
      '.pI_x6G_centerCol': { 'background-color': 'rgba(247, 250, 255, 0.83)', 'border-top-left-radius': '20px', 'backdrop-filter': 'blur(22px)', 'padding-top': '0px' },
      '.wSkVaW_root': { 'background-color': transparent },
      '.wSkVaW_composerSeat': { 'background-color': transparent },
      '#root': { position: 'relative', 'z-index': '1' },
      '.sv-amb': { position: 'fixed', 'z-index': '0', 'pointer-events': 'none' },
    } },
    { width: 800, want: {
      '.sv-desktop-sidebar': { position: 'static' },
      '.chat-wrap': { 'border-top-left-radius': '20px' },
      '.pI_x6G_centerCol': { 'padding-top': '8px', 'padding-left': '8px', 'padding-bottom': '0px' },
      '#scroll.chat-scroll': { 'padding-left': '14px', 'padding-right': '14px' },
      '.composer-wrap': { 'padding-top': '8px', 'padding-left': '10px', 'padding-bottom': '12px' },
      '#mobile-sidebar aside': { 'background-color': 'rgba(242, 247, 255, 0.75)', 'border-right-width': '1px' },
      '.pI_x6G_frame': { 'padding-top': '8px', 'column-gap': '8px' },
    } },
    { width: 600, want: { '.pI_x6G_frame': { 'padding-top': '4px', 'column-gap': '4px' } } },
  ];
  for (const c of cases) {
    await t.test(`${c.width}px`, async (t2) => {
      const page = await openStyled(t2, prefs(), { width: c.width });
      await addMarkup(page);
      for (const [selector, want] of Object.entries(c.want)) {
        assert.deepEqual(await style(page, selector, Object.keys(want)), want, selector);
      }
    });
  }
});

test('a collapsed sidebar is fixed at the window edge in wide windows', async (t) => {
  const page = await openStyled(t, prefs(), { width: 1100 });
  await addMarkup(page);
  await page.evaluate(() => document.documentElement.classList.add('sb-collapsed'));
  assert.deepEqual(await style(page, '.sv-desktop-sidebar', ['position', 'top', 'left', 'bottom', 'overflow-y']),
    { position: 'fixed', top: '8px', left: '8px', bottom: '8px', 'overflow-y': 'visible' });
  assert.equal((await style(page, '.sb-hover-edge', ['width'])).width, '16px');
  assert.equal((await style(page, '.sv-shell', ['column-gap']))['column-gap'], '0px');
});

test("the core's design tokens follow the layer's palette", async (t) => {
  const cases = [
    { theme: 'light', want: { '--dsw-alias-bg-base': 'rgba(247,250,255,.83)', '--dsw-alias-label-secondary': '#354c60', '--dsw-alias-label-caption': '#55697b', '--dsw-alias-border-l3': 'rgba(59,87,115,.18)', '--dsw-specific-sidebar-fill': 'rgba(242,247,255,.75)', '--dsw-specific-bubble': '#e3ecf7' } },
    { theme: 'dark', want: { '--dsw-alias-bg-base': 'rgba(21,35,55,.87)', '--dsw-alias-label-secondary': '#d0dbee', '--dsw-alias-label-caption': '#a9bbd0', '--dsw-alias-border-l3': 'rgba(196,220,255,.16)', '--dsw-specific-sidebar-fill': 'rgba(25,40,61,.80)', '--dsw-specific-bubble': '#2c425d' } },
  ];
  for (const c of cases) {
    await t.test(c.theme, async (t2) => {
      const page = await openStyled(t2, prefs({ theme: c.theme }));
      const got = await page.evaluate((names) => {
        const cs = getComputedStyle(document.body);
        return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim().replace(/\s+/g, '')]));
      }, Object.keys(c.want));
      assert.deepEqual(got, c.want);
    });
  }
});

const SCENES = {
  aurora: { before: 'liquid-dusk', after: 'liquid-aurora' },
  clouds: { before: 'liquid-clouds', after: 'liquid-morning-light' },
  lagoon: { before: 'liquid-water', after: 'liquid-morning-light' },
};

// The ambient element's two layers: animation, play state and whether their images decode.
const sceneState = (page) => page.evaluate(async () => {
  const amb = document.querySelector('.sv-amb');
  const layer = async (pseudo) => {
    const cs = getComputedStyle(amb, pseudo);
    const urls = [...cs.backgroundImage.matchAll(/url\("((?:[^"\\]|\\.)*)"\)/g)].map((m) => m[1]);
    let decoded = 0;
    for (const url of urls) {
      const img = new Image();
      img.src = url;
      await img.decode();
      decoded += 1;
    }
    return { animation: cs.animationName, state: cs.animationPlayState, content: cs.content, images: decoded };
  };
  return {
    before: await layer('::before'),
    after: await layer('::after'),
    running: document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName).sort(),
  };
});

test('the three scenes are drawn with running animations and stand still without motion', async (t) => {
  const shots = artifactDir('appearance');
  for (const [tone, names] of Object.entries(SCENES)) {
    await t.test(tone, async (t2) => {
      const page = await openStyled(t2, prefs({ tone, motion: true, chatSurface: 'transparent' }));
      const state = await sceneState(page);
      assert.equal(state.before.animation, names.before);
      assert.equal(state.after.animation, names.after);
      assert.equal(state.before.content, '""');
      // Each scene has one inline vector image: aurora's ribbons, clouds' bands or lagoon's water.
      assert.equal(state.before.images + state.after.images, 1);
      assert.deepEqual(state.running, [names.before, names.after].sort());
      await page.screenshot({ path: path.join(shots, `scene-${tone}.png`) });

      await page.evaluate(() => document.documentElement.setAttribute('data-liquid-paused', 'true'));
      assert.deepEqual([(await sceneState(page)).before.state, (await sceneState(page)).after.state], ['paused', 'paused']);
      await page.evaluate(() => document.documentElement.setAttribute('data-liquid-paused', 'false'));
      // Shown again, the scene runs on from where it stood.
      assert.deepEqual((await sceneState(page)).running, [names.before, names.after].sort());

      await page.evaluate((p) => window.svDesktopAppearance.apply(p), prefs({ tone, motion: false }));
      const still = await sceneState(page);
      assert.deepEqual([still.before.animation, still.after.animation, still.running], ['none', 'none', []]);
      // The scene itself stays.
      assert.equal(still.before.content, '""');
    });
  }
});

test('reduced motion stops every animation of the layer', async (t) => {
  const page = await openStyled(t, prefs({ tone: 'lagoon' }), { reducedMotion: 'reduce' });
  const state = await sceneState(page);
  assert.deepEqual([state.before.animation, state.after.animation, state.running], ['none', 'none', []]);
});

test('the dark theme dims the bright scenes', async (t) => {
  const page = await openStyled(t, prefs({ tone: 'clouds', theme: 'dark', motion: false }));
  assert.deepEqual(await style(page, '.sv-amb', ['opacity'], '::before'), { opacity: '0.22' });
  assert.deepEqual(await style(page, '.sv-amb', ['opacity'], '::after'), { opacity: '0.12' });
  assert.equal(await token(page, '--liquid-light-high'), '.18');
});

// Every computed property of every element of the page, the ambient element and its layers included.
const pageStyles = (page) => page.evaluate(() => {
  const out = {};
  document.querySelectorAll('body, body *').forEach((el, i) => {
    for (const pseudo of [null, '::before', '::after']) {
      const cs = getComputedStyle(el, pseudo);
      out[`${i}:${el.tagName}.${el.className}${pseudo || ''}`] =
        Array.from(cs).map((p) => `${p}=${cs.getPropertyValue(p)}`).join(';');
    }
  });
  return out;
});

function differences(a, b) {
  return Object.keys(a).flatMap((key) => {
    const [x, y] = [a[key].split(';'), b[key].split(';')];
    return x.filter((d, i) => d !== y[i]).map((d) => `${key} ${d}`);
  });
}

test('without skin-liquid only the hidden theme chooser and the button style take effect', async (t) => {
  // Skin "dsh" sets every switch the layer reads but not skin-liquid; motion stays on and the scene
  // tone is set, so a scene rule that leaked would show.
  const page = await openStyled(t, prefs({ skin: 'dsh', theme: 'dark', tone: 'aurora', glass: false, chatSurface: 'transparent' }));
  await page.evaluate(() => document.documentElement.setAttribute('data-liquid-paused', 'true'));
  const whole = await pageStyles(page);
  // The same page with only the two unconditional rules left of the layer.
  const kept = await page.evaluate(() => {
    const sheet = document.querySelector('style[data-sv-appearance]');
    const rules = [...sheet.sheet.cssRules].filter((r) => ['._8HJdBW_cubeRow', '.sv-shared-appearance-settings'].includes(r.selectorText));
    sheet.textContent = rules.map((r) => r.cssText).join('\n');
    return rules.length;
  });
  assert.equal(kept, 2);
  assert.deepEqual(differences(whole, await pageStyles(page)), []);

  assert.equal((await style(page, '._8HJdBW_cubeRow', ['display'])).display, 'none');
  // The button takes the core's own colours (the stand-in core's dark tokens here).
  assert.deepEqual(await style(page, '.sv-shared-appearance-settings', ['border-top-left-radius', 'padding', 'cursor', 'border-top-color', 'background-color']),
    { 'border-top-left-radius': '12px', padding: '12px', cursor: 'pointer', 'border-top-color': 'rgb(68, 68, 68)', 'background-color': 'rgb(29, 29, 29)' });
});
