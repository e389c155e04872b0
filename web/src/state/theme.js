// Light or dark: the system's choice unless the person picked one.

import { signal, effect } from '@preact/signals';

const KEY = 'tarq.theme';
function load() {
  try {
    const v = localStorage.getItem(KEY);
    if (v === 'light' || v === 'dark') return v;
  } catch {
    // no storage
  }
  return 'system';
}

export const themeChoice = signal(load());

const media = window.matchMedia?.('(prefers-color-scheme: dark)');
export const systemDark = signal(Boolean(media?.matches));
media?.addEventListener?.('change', (e) => {
  systemDark.value = e.matches;
});

effect(() => {
  const choice = themeChoice.value;
  const dark = choice === 'dark' || (choice === 'system' && systemDark.value);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
});

export function setTheme(choice) {
  themeChoice.value = choice;
  try {
    if (choice === 'system') localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, choice);
  } catch {
    // not remembered
  }
}
