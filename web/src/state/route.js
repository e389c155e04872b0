// The page shown, from the address bar. Paths are the app's own (the server answers every
// path outside /api with the app's page).

import { signal } from '@preact/signals';

function current() {
  return { path: location.pathname.replace(/\/+$/, '') || '/', query: new URLSearchParams(location.search) };
}

export const route = signal(current());

window.addEventListener('popstate', () => {
  route.value = current();
});

export function navigate(to, { replace = false } = {}) {
  if (to === location.pathname + location.search) return;
  if (replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  route.value = current();
  window.scrollTo(0, 0);
}

// Handles a click on an in-app link without reloading the page.
export function linkClick(e) {
  const a = e.currentTarget;
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  if (a.target || a.origin !== location.origin) return;
  e.preventDefault();
  navigate(a.pathname + a.search);
}
