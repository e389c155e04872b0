import { get, post, del } from './client.js';

export const publish = (topic, payload, qos, retain) => post('broker/publish', { topic, payload, qos, retain });
export const brokerInfo = () => get('broker/info');
export const connections = () => get('broker/connections');
export const disconnect = (clientID) => del(`broker/connections/${encodeURIComponent(clientID)}`);
export const sessions = () => get('broker/sessions');
export const endSession = (clientID) => del(`broker/sessions/${encodeURIComponent(clientID)}`);

// GET /metrics (Prometheus text, outside /api): the text, or null when it cannot be read.
export async function metricsText() {
  try {
    const res = await fetch('/metrics', { cache: 'no-store' });
    return res.ok ? await res.text() : null;
  } catch {
    return null;
  }
}

// GET /api/v2/broker/retained: {messages: [{topic, payload, payload_base64?, qos, size}], total}.
export const retained = ({ prefix = '', offset = 0, length = 50 } = {}) => get('broker/retained', { prefix, offset, length });
