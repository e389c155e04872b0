// The app's language: the browser's by default (Chinese for any zh-*, else English), switchable
// and remembered. t(key, params) looks a key up in the current dictionary; {name} in a text is
// replaced by params.name.

import { signal, effect } from '@preact/signals';
import en from './en.js';
import zh from './zh.js';

const dictionaries = { en, zh };
export const LANGUAGES = [
  { code: 'en', label: 'English' },
  { code: 'zh', label: '中文' },
];

function initial() {
  try {
    const saved = localStorage.getItem('tarq.lang');
    if (saved && dictionaries[saved]) return saved;
  } catch {
    // storage may be unavailable (private mode)
  }
  const langs = navigator.languages?.length ? navigator.languages : [navigator.language || 'en'];
  for (const l of langs) {
    const base = String(l).toLowerCase().split('-')[0];
    if (dictionaries[base]) return base;
  }
  return 'en';
}

export const lang = signal(initial());

effect(() => {
  document.documentElement.lang = lang.value === 'zh' ? 'zh-CN' : 'en';
});

export function setLang(code) {
  if (!dictionaries[code]) return;
  lang.value = code;
  try {
    localStorage.setItem('tarq.lang', code);
  } catch {
    // not remembered then
  }
}

export function t(key, params) {
  const dict = dictionaries[lang.value] || en;
  let text = dict[key] ?? en[key] ?? key;
  if (params) text = text.replace(/\{(\w+)\}/g, (m, k) => (k in params ? String(params[k]) : m));
  return text;
}

export { dictionaries };
