import { api } from './client.js';

// POST login: { id, username, token: "Bearer ...", expiresAt }. stay: the longer-lived token.
export function login(username, password, stay = false) {
  return api('POST', 'login', { body: stay ? { username, password, stay: true } : { username, password } });
}
