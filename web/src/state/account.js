// Actions on the logged-in account.

import { login as apiLogin } from '../api/auth.js';
import { brokerInfo } from '../api/broker.js';
import { changePassword } from '../api/users.js';
import { startSession, endSession, session, defaultPassword, isAdmin } from './session.js';
import { clearTopics } from './topics.js';

export async function login(username, password) {
  const data = await apiLogin(username, password);
  startSession(data.username, data.token);
  await checkDefaultPassword();
}

export function logout() {
  clearTopics();
  endSession(null);
}

// The server tells the administrator whether the first-start password is still in use.
export async function checkDefaultPassword() {
  if (!isAdmin.value) {
    defaultPassword.value = false;
    return;
  }
  try {
    const info = await brokerInfo();
    defaultPassword.value = info?.adminDefaultPassword === true;
  } catch {
    // leave it as it was
  }
}

export async function changeOwnPassword(password) {
  const n = await changePassword(session.value.username, password);
  await checkDefaultPassword();
  return n;
}
