// Who is logged in. The token lives in sessionStorage (this tab only), or in localStorage when
// the person chose to stay signed in (every tab, and after the browser restarts); the password
// is never kept. A token past half its life is renewed while the app is in use.

import { signal, computed } from '@preact/signals';
import { setSessionHooks, api } from '../api/client.js';

const KEY = 'tarq.session';

function read(storage) {
  try {
    const s = JSON.parse(storage.getItem(KEY) || 'null');
    if (s && typeof s.token === 'string' && typeof s.username === 'string') return s;
  } catch {
    // ignore a damaged entry or a missing storage
  }
  return null;
}

function load() {
  return read(sessionStorage) || read(localStorage);
}

export const session = signal(load());
// Why the last session ended ({ msg, code } from the API, or a key of the app's own), shown on
// the login page.
export const loginReason = signal(null);

export const ADMIN = 'tarq';
export const isAdmin = computed(() => session.value?.username === ADMIN);
// The administrator's password is still the one set at first start (the server tells).
export const defaultPassword = signal(false);

function store(s) {
  try {
    sessionStorage.removeItem(KEY);
    localStorage.removeItem(KEY);
    if (s) (s.stay ? localStorage : sessionStorage).setItem(KEY, JSON.stringify(s));
  } catch {
    // kept in memory only
  }
}

// data: the login answer { username, token, expiresAt }; stay: keep it across tabs and restarts.
export function startSession(data, stay = false) {
  const s = { username: data.username, token: data.token, stay: Boolean(stay), issuedAt: Math.floor(Date.now() / 1000) };
  if (typeof data.expiresAt === 'number') s.expiresAt = data.expiresAt;
  store(s);
  loginReason.value = null;
  session.value = s;
}

export function endSession(reason = null) {
  store(null);
  defaultPassword.value = false;
  loginReason.value = reason;
  session.value = null;
}

setSessionHooks({ token: () => session.value?.token || null, ended: endSession });

// Another tab that stays signed in logged out or renewed the token.
window.addEventListener('storage', (e) => {
  if (e.key !== KEY || !session.value?.stay) return;
  const s = read(localStorage);
  if (!s) endSession(null);
  else if (s.token !== session.value.token) session.value = s;
});

// A token past half its life (from when it was issued to its expiry) is renewed.
export function needsRenewal(s, now = Date.now() / 1000) {
  if (!s || typeof s.expiresAt !== 'number' || typeof s.issuedAt !== 'number') return false;
  if (now >= s.expiresAt) return false;
  return now >= s.issuedAt + (s.expiresAt - s.issuedAt) / 2;
}

let renewing = false;
export async function renewIfDue() {
  const s = session.value;
  if (renewing || !needsRenewal(s)) return;
  renewing = true;
  try {
    const data = await api('POST', 'login/refresh');
    if (session.value?.token === s.token && data?.token) startSession({ ...data, username: data.username || s.username }, s.stay);
  } catch {
    // the next check tries again; a refused token has ended the session already
  } finally {
    renewing = false;
  }
}

// While the app is in use: when it starts (a token kept by "stay signed in" may be days old),
// every minute and whenever the tab comes back into view.
renewIfDue();
setInterval(() => {
  if (document.visibilityState !== 'hidden') renewIfDue();
}, 60000);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') renewIfDue();
});
