// Actions on the logged-in account.

import { login as apiLogin } from '../api/auth.js';
import { brokerInfo } from '../api/broker.js';
import { changePassword } from '../api/users.js';
import { startSession, endSession, session, defaultPassword, isAdmin } from './session.js';
import { clearTopics } from './topics.js';

export async function login(username, password, stay = false) {
  const data = await apiLogin(username, password, stay);
  startSession({ ...data, username: data.username || username }, stay);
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

export async function changeOwnPassword(password, oldPassword) {
  const n = await changePassword(session.value.username, password, oldPassword);
  await checkDefaultPassword();
  return n;
}
