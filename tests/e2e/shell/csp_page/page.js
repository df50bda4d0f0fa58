// Runs from the page's own file (allowed by script-src 'self'); reports whether the inline
// style sheet applied, which the policy also forbids (no style-src: default-src 'self').
window.addEventListener('DOMContentLoaded', () => {
  const background = getComputedStyle(document.body).backgroundColor;
  window.selvanShell.invoke('file_script_ran', { background });
});
