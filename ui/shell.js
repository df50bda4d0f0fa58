// Shell page of «Сельван». Everything the page knows comes from the answers to its own
// command calls: it asks for the state, draws it, and polls while something is under way.
// Native code reaches the page only through the two page functions defined at start-up.
'use strict';

(() => {
  const TAB_KEY = 'selvan-preview-tab';
  const TABS = ['computer', 'server'];
  const POLL_FAST_MS = 200;
  const POLL_VISIBLE_MS = 1500;
  // A pointer click this soon after the sign-in buttons appeared is taken as the second half of
  // a double click whose first half brought them up (the retry button lies where «Войти через VK»
  // then appears), as desktop dialogs guard their default buttons. GTK's double-click time is
  // 400 ms by default and the page cannot read the desktop's setting, so a little more than that.
  const SIGN_IN_GUARD_MS = 450;

  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;
  const tabs = $('tabs');
  const windowControls = $('window-controls');
  const updateStrip = $('update-strip');
  const updateMessage = $('update-message');
  const updateOpen = $('update-open');
  const updateDismiss = $('update-dismiss');
  const startup = $('startup');
  const logo = $('startup-logo');
  const status = $('status');
  const detail = $('detail');
  const linkForm = $('link-form');
  const linkEmail = $('link-email');
  const linkRequest = $('link-request');
  const linkCode = $('link-code');
  const linkMessage = $('link-message');
  const providers = $('providers');
  const browserSignIn = $('browser-sign-in');
  const linkToggle = $('link-toggle');
  const retry = $('retry');

  // The window shell's page interface; a page opened without it still draws its failures.
  const invoke = (name, args) => {
    try {
      return Promise.resolve(window.selvanShell.invoke(name, args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  const rejectionText = (error) =>
    (error !== null && typeof error === 'object' && typeof error.message === 'string'
      ? error.message
      : String(error));

  let queue = Promise.resolve();
  let pollTimer = null;
  let linking = false;
  let signInShownAt = null;  // performance.now() when the sign-in buttons last appeared

  const cancelPoll = () => {
    if (pollTimer !== null) {
      clearTimeout(pollTimer);
      pollTimer = null;
    }
  };

  const render = (snapshot) => {
    const { tab, phase, title, detail: text } = snapshot;
    const signIn = phase === 'auth-sign-in';
    const browserChoice = snapshot.browser_choice === true;
    const linkOffered = signIn && !browserChoice && snapshot.link_available === true;

    const signInWasShown = !providers.hidden || !browserSignIn.hidden;
    tabs.hidden = phase.startsWith('auth-');
    providers.hidden = !(signIn && !browserChoice);
    browserSignIn.hidden = !(signIn && browserChoice);
    linkToggle.hidden = !linkOffered;
    linkForm.hidden = !(linkOffered && linking);
    if (!signInWasShown && (!providers.hidden || !browserSignIn.hidden)) {
      signInShownAt = performance.now();
    }
    for (const id of TABS) {
      $(id).setAttribute('aria-pressed', id === tab ? 'true' : 'false');
    }
    startup.hidden = phase === 'visible';
    logo.hidden = !(tab === 'computer' && phase === 'starting');
    status.textContent = title == null ? '' : String(title);
    detail.textContent = text == null ? '' : String(text);
    detail.hidden = detail.textContent === '';
    retry.hidden = !(phase === 'failed' || phase === 'auth-failed');
    retry.textContent = phase === 'auth-failed' ? 'Повторить проверку' : 'Повторить запуск';

    cancelPoll();
    const visibleComputer = phase === 'visible' && tab === 'computer';
    if (phase === 'starting' || phase === 'auth-pending' || visibleComputer) {
      pollTimer = setTimeout(() => {
        pollTimer = null;
        run('desktop_status');
      }, visibleComputer ? POLL_VISIBLE_MS : POLL_FAST_MS);
    }
  };

  const storeTab = (tab) => {
    if (!TABS.includes(tab)) return;
    try {
      localStorage.setItem(TAB_KEY, tab);
    } catch {
      // Storage may be unavailable; the native side keeps its own tab.
    }
  };

  const readTab = () => {
    try {
      return localStorage.getItem(TAB_KEY);
    } catch {
      return null;
    }
  };

  // Every state command goes through one chain, so answers are drawn in the order the
  // commands were issued and a poll never overtakes a click.
  const run = (name, args) => {
    cancelPoll();
    queue = queue.then(async () => {
      try {
        const snapshot = await invoke(name, args);
        render(snapshot);
        if (name === 'desktop_select_tab' || name === 'desktop_open_appearance') {
          storeTab(snapshot.tab);
        }
      } catch (error) {
        render({
          tab: args ? args.tab : undefined,
          phase: 'failed',
          title: 'Не удалось открыть вкладку',
          detail: rejectionText(error),
          link_available: false,
          browser_choice: false,
        });
      }
    }).catch(() => {});
  };

  const showLinkMessage = (text) => {
    linkMessage.textContent = text;
    linkMessage.hidden = false;
  };

  const setLinking = (on) => {
    linking = on;
    linkForm.hidden = !on;
    linkToggle.setAttribute('aria-expanded', on ? 'true' : 'false');
    linkToggle.textContent = on ? 'Обычный вход' : 'Привязать тестовый кабинет';
    if (on) {
      linkEmail.focus();
    } else {
      linkCode.value = '';
    }
  };

  // A key press or a script names its button deliberately (a click without a pointer has the
  // click count 0); only a pointer can carry a double click onto a button that just appeared.
  const tooSoonAfterSignInShown = (event) =>
    event.detail !== 0 && signInShownAt !== null && performance.now() - signInShownAt < SIGN_IN_GUARD_MS;

  const signInWithProvider = (provider) => {
    const withLink = linking && !linkForm.hidden;
    if (withLink && (!linkEmail.reportValidity() || !/^[0-9]{6}$/.test(linkCode.value))) {
      showLinkMessage('Введите почту и шестизначный код.');
      return;
    }
    const link = withLink ? { email: linkEmail.value.trim(), code: linkCode.value } : null;
    linkCode.value = '';
    run('desktop_sign_in', { provider, link });
  };

  const requestLinkCode = async () => {
    const email = linkEmail.value.trim();
    if (email === '' || !linkEmail.reportValidity()) return;
    linkRequest.disabled = true;
    showLinkMessage('Запрашиваем код…');
    try {
      await invoke('desktop_request_link_code', { email });
      showLinkMessage('Если письмо доступно, введите код и выберите сервис входа.');
      linkCode.focus();
    } catch (error) {
      showLinkMessage(rejectionText(error));
    } finally {
      linkRequest.disabled = false;
    }
  };

  const checkUpdate = async () => {
    try {
      const label = await invoke('desktop_check_update');
      if (typeof label === 'string' && label !== '') {
        updateMessage.textContent = 'Доступна версия ' + label;
        updateStrip.hidden = false;
      }
    } catch {
      // No offer: the check has nobody to tell about its failure.
    }
  };

  const openUpdate = async () => {
    updateOpen.disabled = true;
    try {
      await invoke('desktop_open_update');
      updateMessage.textContent = 'Скачивание открыто в браузере';
    } catch {
      updateMessage.textContent = 'Не удалось открыть скачивание';
    } finally {
      updateOpen.disabled = false;
    }
  };

  // The panes keep the strip's height reserved until the native side clears the offer,
  // so the strip goes only when the dismissal succeeded.
  const dismissUpdate = async () => {
    try {
      await invoke('desktop_dismiss_update');
      updateStrip.hidden = true;
    } catch {
      // Keep the strip.
    }
  };

  window.svDesktopAppearance = {
    apply(preferences) {
      const p = preferences !== null && typeof preferences === 'object' ? preferences : null;
      const theme = p ? p.theme : null;
      if (theme == null || theme === 'system') {
        root.removeAttribute('data-theme');
      } else {
        root.setAttribute('data-theme', String(theme));
      }
      root.setAttribute('data-skin', p && p.skin != null ? String(p.skin) : 'dsh');
      root.setAttribute('data-tone', p && p.tone != null ? String(p.tone) : 'blue');
      root.setAttribute('data-glass', p && p.glass === true ? 'true' : 'false');
    },
  };

  window.svOpenAppearanceSettings = () => {
    run('desktop_open_appearance');
  };

  for (const id of TABS) {
    $(id).addEventListener('click', () => run('desktop_select_tab', { tab: id }));
  }
  retry.addEventListener('click', () => run('desktop_retry_core'));
  browserSignIn.addEventListener('click', (event) => {
    if (!tooSoonAfterSignInShown(event)) run('desktop_sign_in', { provider: null, link: null });
  });
  for (const button of providers.querySelectorAll('button[data-provider]')) {
    button.addEventListener('click', (event) => {
      if (!tooSoonAfterSignInShown(event)) signInWithProvider(button.dataset.provider);
    });
  }
  linkToggle.addEventListener('click', () => setLinking(!linking));
  linkRequest.addEventListener('click', requestLinkCode);
  updateOpen.addEventListener('click', openUpdate);
  updateDismiss.addEventListener('click', dismissUpdate);

  if (navigator.userAgent.includes('Windows')) {
    for (const button of windowControls.querySelectorAll('button[data-window-action]')) {
      const action = button.dataset.windowAction;
      button.addEventListener('click', () => {
        try {
          const current = window.selvanShell.window;
          Promise.resolve(current[action]()).catch(() => {});
        } catch {
          // Without the window shell the buttons do nothing.
        }
      });
    }
    windowControls.hidden = false;
  }

  const stored = readTab();
  if (TABS.includes(stored)) {
    run('desktop_select_tab', { tab: stored });
  } else {
    run('desktop_status');
  }
  checkUpdate();
})();
