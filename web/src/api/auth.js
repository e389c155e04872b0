import { api } from './client.js';

// POST login: { username, token: "Bearer ..." }.
export function login(username, password) {
  return api('POST', 'login', { body: { username, password } });
}
