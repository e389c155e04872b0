// The administrator's actions: accounts and connected clients.

import { listUsers, createUsers, deleteUser, changePassword } from '../api/users.js';
import { connections, disconnect, brokerInfo } from '../api/broker.js';

export const loadUsers = listUsers;
export const loadConnections = async () => (await connections()) || [];
export const loadBrokerInfo = brokerInfo;
export const addUsers = createUsers;
export const removeUser = deleteUser;
export const setPassword = changePassword;
export const disconnectClient = disconnect;
