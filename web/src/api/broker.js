import { get, post, del } from './client.js';

export const publish = (topic, payload, qos, retain) => post('broker/publish', { topic, payload, qos, retain });
export const brokerInfo = () => get('broker/info');
export const connections = () => get('broker/connections');
export const disconnect = (clientID) => del(`broker/connections/${encodeURIComponent(clientID)}`);
