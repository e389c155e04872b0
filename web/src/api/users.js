import { get, put, post, del } from './client.js';

export const me = () => get('users/me');
export const listUsers = async () => (await get('users')) || [];
// users: [{ username, password }]; answers the number created.
export const createUsers = (users) => put('users', users);
export const changePassword = (username, password) => post('users', { username, password });
export const deleteUser = (id) => del(`users/${encodeURIComponent(id)}`);
