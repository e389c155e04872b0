// The one way the app talks to /api/v2/: adds the token, reads the envelope
// {"code","msg","data"}, and reports a refused token to whoever keeps the session. This layer
// knows nothing of the app's state: the session layer hands it the token and the reaction to a
// refused one (setSessionHooks).

export class ApiError extends Error {
  // code: the envelope's code (-1 when there was no envelope); msg: the API's own text;
  // data: the envelope's data (often the detail); status: the HTTP status (0: no answer);
  // route: "METHOD path" of the request (some answers mean something only on their route).
  constructor(code, msg, data, status, route = '') {
    super(typeof data === 'string' && data ? `${msg}: ${data}` : msg);
    this.code = code;
    this.apiMsg = msg;
    this.data = data;
    this.status = status;
    this.route = route;
  }
}

// A request ended because the session is over; the login page shows why.
export class SessionEnded extends ApiError {}

let hooks = {
  token: () => null,
  // ended(reason) when the token was refused; reason: { msg, code } or { key }.
  ended: () => {},
};

// token(): the current token or null; ended(reason): the session is over.
export function setSessionHooks({ token, ended }) {
  hooks = { token, ended };
}

function url(path, query) {
  const q = query ? new URLSearchParams(Object.entries(query).filter(([, v]) => v !== undefined && v !== null && v !== '')) : null;
  return `/api/v2/${path}${q && q.toString() ? `?${q}` : ''}`;
}

export async function send(method, path, { body, query, token, signal } = {}) {
  const headers = {};
  if (token) headers.Authorization = token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await fetch(url(path, query), { method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(-1, 'network', String(e.message || e), 0, `${method} ${path}`);
  }
  const text = await res.text();
  let env = null;
  try {
    env = JSON.parse(text);
  } catch {
    // not an envelope: a 500 with an empty body, a 404 text, a proxy's page
  }
  return { res, env, text };
}

// Is the token still good? A 401 can also mean "not allowed to do this" (publishing on a topic
// one has not declared, an administrator's route): only a refused token ends the session.
async function tokenStillGood(token) {
  try {
    const { res } = await send('GET', 'users/me', { token });
    return res.status !== 401;
  } catch {
    return true;
  }
}

export async function api(method, path, opts = {}) {
  const token = opts.token ?? hooks.token();
  const route = `${method} ${path}`;
  const { res, env, text } = await send(method, path, { ...opts, token });
  if (res.status === 401 && path !== 'login' && token) {
    if (!(await tokenStillGood(token))) {
      const reason = env ? { msg: env.msg, code: env.code } : { key: 'login.expired' };
      if (hooks.token() === token) hooks.ended(reason);
      throw new SessionEnded(env?.code ?? -1, env?.msg ?? 'unauthorized', env?.data ?? null, 401, route);
    }
  }
  if (!env || typeof env !== 'object' || typeof env.code !== 'number') {
    throw new ApiError(-1, `HTTP ${res.status}`, text.slice(0, 200), res.status, route);
  }
  if (env.code !== 0 || !res.ok) throw new ApiError(env.code, env.msg, env.data, res.status, route);
  return env.data;
}

export const get = (path, query, opts) => api('GET', path, { ...opts, query });
export const put = (path, body) => api('PUT', path, { body });
export const post = (path, body, query) => api('POST', path, { body, query });
export const del = (path) => api('DELETE', path);
