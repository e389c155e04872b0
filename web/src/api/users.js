import { get, put, post, del } from './client.js';

export const me = () => get('users/me');
export const listUsers = async () => (await get('users')) || [];
// users: [{ username, password }]; answers the number created.
export const createUsers = (users) => put('users', users);
// oldPassword: the caller's present password, when changing their own.
export const changePassword = (username, password, oldPassword) => post('users', oldPassword === undefined ? { username, password } : { username, password, oldPassword });
export const deleteUser = (id) => del(`users/${encodeURIComponent(id)}`);
