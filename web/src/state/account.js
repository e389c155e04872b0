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
  } catch (e) {
    // While the first password is in use the broker refuses everything else with 403, code 10.
    if (e.status === 403 && e.code === 10) defaultPassword.value = true;
  }
}

// A change of one's own password ends every older token of the account, this page's too: the
// page logs in again with the new password (the same "stay signed in" choice) and goes on.
export async function changeOwnPassword(password, oldPassword) {
  const { username, stay } = session.value;
  const n = await changePassword(username, password, oldPassword);
  try {
    const data = await apiLogin(username, password, stay);
    startSession({ ...data, username: data.username || username }, stay);
  } catch {
    // the old token may still be good (a broker that keeps it); the next refusal says so
  }
  await checkDefaultPassword();
  return n;
}
