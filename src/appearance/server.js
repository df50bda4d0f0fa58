// Bridge between the cabinet in the server pane and the client. The client appends the call with two
// JSON texts: the pane's origin and the device-local appearance in effect (or null). The cabinet owns
// the appearance: this script reads what it shows and reports it, and writes nothing of the cabinet's
// except the one-time seeding of a device-local appearance.
(function (origin, localAppearance) {
  'use strict';
  if (location.origin !== origin) return;

  var DEVICE_KEY = 'sv-appearance-device-v1:';
  var ACCOUNT_KEY = 'sv-appearance-account-v1:';
  var SEEDED_KEY = 'sv-preview-appearance-initialized:';
  var KEYS = ['skin', 'theme', 'tone', 'glass', 'motion', 'chatSurface'];

  var previous = '';
  var reading = false;

  if (localAppearance !== null) {
    try {
      var storage = window.localStorage;
      var seeded = SEEDED_KEY + localAppearance.user;
      if (storage.getItem(seeded) === null) {
        // Never over a device appearance the cabinet already keeps.
        var device = DEVICE_KEY + localAppearance.user;
        if (storage.getItem(device) === null) {
          storage.setItem(device, JSON.stringify({ preferences: localAppearance.preferences }));
        }
        storage.setItem(seeded, '1');
      }
    } catch (e) {
      // Storage may be unavailable while the document starts; the cabinet then keeps its own.
    }
  }

  // The window shell's command call is looked up for every report: the cabinet may replace globals.
  function invoker() {
    var shell = window.selvanShell;
    return shell && typeof shell.invoke === 'function' ? shell : null;
  }

  function send(value) {
    var shell = invoker();
    var text = JSON.stringify(value);
    if (shell === null || text === previous) return;
    previous = text;
    var reset = function () {
      if (previous === text) previous = '';
    };
    try {
      Promise.resolve(shell.invoke('desktop_sync_appearance', value)).catch(reset);
    } catch (e) {
      reset();
    }
  }

  function userOf() {
    // At the very start of a document there may be no document element yet.
    var root = document.documentElement;
    return (root && root.dataset.appearanceUser) || '';
  }

  function shown() {
    var p = window.svAppearance.get() || {};
    return {
      skin: p.skin,
      theme: window.svTheme.pref(),
      tone: p.tone,
      glass: p.glass,
      motion: p.motion,
      chatSurface: p.chatSurface
    };
  }

  function same(a, b) {
    if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
    for (var i = 0; i < KEYS.length; i++) {
      if (a[KEYS[i]] !== b[KEYS[i]]) return false;
    }
    return true;
  }

  function publish() {
    var user = userOf();
    if (!user || !window.svAppearance || !window.svTheme) {
      if (location.pathname === '/login') send({ user: null, local: false, preferences: null });
      return;
    }
    send({ user: user, local: Boolean(window.svDeviceAppearance), preferences: shown() });
  }

  function deferredPublish() {
    Promise.resolve().then(publish);
  }

  // While the pane is hidden the cabinet pauses its own refresh; read the account appearance directly so
  // that a change made elsewhere still reaches the agent core's page. Reads only: no storage, no state.
  async function refreshHidden() {
    if (reading || !document.hidden || !window.svAppearanceSynced || window.svDeviceAppearance) return;
    reading = true;
    try {
      var user = userOf();
      var before = shown();
      var cached = JSON.parse(window.localStorage.getItem(ACCOUNT_KEY + user));
      // Unsaved changes, a failed save among them, always win over a background read.
      if (!cached || !same(before, cached.preferences)) return;
      var response = await fetch('/api/app/appearance', {
        credentials: 'same-origin',
        redirect: 'error',
        cache: 'no-store'
      });
      if (!response.ok) return;
      var value = await response.json();
      if (!document.hidden || window.svDeviceAppearance || !window.svAppearanceSynced) return;
      if (userOf() !== user || !window.svAppearance || !window.svTheme || !same(shown(), before)) return;
      if (!value || typeof value !== 'object' || !Number.isInteger(value.revision)) return;
      var cachedRevision = Number(cached.revision);
      if (value.revision < cachedRevision || !value.preferences) return;
      send({ user: user, local: false, preferences: value.preferences });
    } catch (e) {
      // Offline or an unreadable answer: the last appearance stays.
    } finally {
      reading = false;
    }
  }

  document.addEventListener('sv-appearance-change', deferredPublish);
  document.addEventListener('sv-theme-user-change', deferredPublish);
  document.addEventListener('DOMContentLoaded', function () {
    // In the cabinet's dark theme the glass header loses its shadow in narrow windows.
    var style = document.createElement('style');
    style.textContent =
      '@media (max-width:760px){html[data-theme="dark"] header.sv-glass-bar{box-shadow:none!important}}';
    (document.head || document.documentElement).appendChild(style);
    publish();
  });
  setInterval(function () {
    if (!document.hidden) publish();
  }, 1000);
  window.addEventListener('load', function () {
    publish();
    if (location.pathname === '/settings' && new URLSearchParams(location.search).has('desktop_appearance')) {
      var title = document.getElementById('appearance-title');
      if (title) title.scrollIntoView({ block: 'start' });
    }
  });
  document.addEventListener('visibilitychange', refreshHidden);
  setInterval(refreshHidden, 30000);
  publish();
})
