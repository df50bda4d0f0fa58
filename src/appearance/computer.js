// Appearance of the agent core's page in the computer pane. The client appends the call with three JSON
// texts: the pane's origin, the account's preferences (or null) and the Liquid style sheet. Values only
// ever enter as JSON, so nothing from a record can change what this script does.
(function (origin, initial, css) {
  'use strict';
  // The pane also shows other documents (an error page, a redirect): leave them as they are.
  if (location.origin !== origin) return;

  var SETTINGS_PATH = '/__selvan_desktop_appearance';
  var BUTTON_CLASS = 'sv-shared-appearance-settings';

  function mount() {
    var root = document.documentElement;
    var body = document.body;
    if (!body) return;

    var style = document.createElement('style');
    style.dataset.svAppearance = '';
    style.textContent = css;
    (document.head || root).appendChild(style);

    var ambient = document.createElement('div');
    ambient.className = 'sv-amb';
    ambient.setAttribute('aria-hidden', 'true');
    body.insertBefore(ambient, body.firstChild);

    // The core renders its settings anew at will; every row keeps exactly one button.
    function settingsRow() {
      var rows = document.querySelectorAll('._8HJdBW_group');
      for (var i = 0; i < rows.length; i++) {
        if (rows[i].querySelector('.' + BUTTON_CLASS)) continue;
        var button = document.createElement('button');
        button.type = 'button';
        button.className = BUTTON_CLASS;
        button.textContent = 'Настроить общее оформление';
        button.addEventListener('click', function () {
          // The pane's navigation filter refuses this address and opens the cabinet's settings instead.
          location.assign(origin + SETTINGS_PATH);
        });
        rows[i].appendChild(button);
      }
    }
    new MutationObserver(settingsRow).observe(body, { childList: true, subtree: true });
    settingsRow();

    var state = null;
    var coreDarkAtMount = body.hasAttribute('data-ds-dark-theme');
    var scheme = window.matchMedia('(prefers-color-scheme: dark)');

    function setCoreDark(dark) {
      // Only a real change: the attribute observer below would otherwise see its own writes forever.
      if (body.hasAttribute('data-ds-dark-theme') === dark) return;
      if (dark) body.setAttribute('data-ds-dark-theme', '');
      else body.removeAttribute('data-ds-dark-theme');
    }

    function theme() {
      if (state === null) return;
      var dark = state.theme === 'dark' || (state.theme === 'system' && scheme.matches);
      root.setAttribute('data-theme', dark ? 'dark' : 'light');
      setCoreDark(dark);
      root.style.colorScheme = dark ? 'dark' : 'light';
    }

    function apply(p) {
      state = p && typeof p === 'object' ? p : null;
      root.classList.add('skin-dsh');
      root.classList.toggle('skin-liquid', state !== null && state.skin === 'liquid');
      if (state === null) {
        // The data-liquid- attributes of an earlier appearance stay: without skin-liquid nothing reads them.
        root.removeAttribute('data-theme');
        root.style.colorScheme = '';
        setCoreDark(coreDarkAtMount);
        return;
      }
      root.setAttribute('data-liquid-tone', String(state.tone));
      root.setAttribute('data-liquid-glass', state.glass ? 'true' : 'false');
      root.setAttribute('data-liquid-motion', state.motion ? 'true' : 'false');
      root.setAttribute('data-liquid-chat', String(state.chatSurface));
      theme();
    }

    scheme.addEventListener('change', theme);
    // The core switches its own dark mode at times; the account's theme wins.
    new MutationObserver(theme).observe(body, { attributes: true, attributeFilter: ['data-ds-dark-theme'] });
    document.addEventListener('visibilitychange', function () {
      root.setAttribute('data-liquid-paused', document.hidden ? 'true' : 'false');
    });

    window.svDesktopAppearance = { apply: apply };
    apply(initial);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', mount, { once: true });
  } else {
    mount();
  }
})
