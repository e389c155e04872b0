// Who is logged in. The token lives in sessionStorage (this browser tab's session); the
// password is never kept.

import { signal, computed } from '@preact/signals';

const KEY = 'tarq.session';

function load() {
  try {
    const s = JSON.parse(sessionStorage.getItem(KEY) || 'null');
    if (s && typeof s.token === 'string' && typeof s.username === 'string') return s;
  } catch {
    // ignore a damaged entry
  }
  return null;
}

export const session = signal(load());
// Why the last session ended ({ msg, hint } from the API, or a key of the app's own), shown on
// the login page.
export const loginReason = signal(null);

export const isAdmin = computed(() => session.value?.username === 'tarq');
// The administrator's password is still the one set at first start (the server tells).
export const defaultPassword = signal(false);

export function startSession(username, token) {
  const s = { username, token };
  try {
    sessionStorage.setItem(KEY, JSON.stringify(s));
  } catch {
    // kept in memory only
  }
  loginReason.value = null;
  session.value = s;
}

export function endSession(reason = null) {
  try {
    sessionStorage.removeItem(KEY);
  } catch {
    // nothing kept
  }
  defaultPassword.value = false;
  loginReason.value = reason;
  session.value = null;
}
