// Runs from the page's own file (allowed by script-src 'self'). It presses the primary button on
// the drag region, on a child of it and with the secondary button on it (only the first may start
// a drag), then reports whether the inline style sheet applied, which the policy forbids too.
window.addEventListener('DOMContentLoaded', () => {
  const press = (element, button) =>
    element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button }));
  press(document.getElementById('drag'), 0);
  press(document.getElementById('inside'), 0);
  press(document.getElementById('drag'), 2);
  const background = getComputedStyle(document.body).backgroundColor;
  window.selvanShell.invoke('file_script_ran', { background });
});
