// Which message a person reads for a refused request: keyed on the HTTP status, the envelope's
// code and the route (the same code means different things on different routes), never on the
// server's own text, which is Chinese or a database's English. Answers the i18n key.

// err: { status, code, route: "METHOD path", data }
export function errorKey(err) {
  if (!err) return null;
  const { status, code, route = '', data } = err;
  if (status === 0) return 'err.network';
  if (code === -1) return status >= 500 ? 'err.server' : 'err.unexpected';
  if (status === 429 || (route === 'POST login' && code === 5)) return 'err.throttled';
  if (route === 'POST login') {
    if (code === 3) return 'err.wrongPassword';
    if (code === 4) return 'err.refused';
  }
  if (status === 401 || status === 403) {
    const byCode = { 1: 'err.notAllowed', 2: 'err.tokenInvalid', 3: 'err.notLoggedIn', 7: 'err.tokenExpired', 8: 'err.tokenRevoked', 9: 'err.accountDeleted', 10: 'err.defaultPassword' };
    return byCode[code] || 'err.notAllowed';
  }
  if (route === 'PUT topics') {
    if (code === 3) return 'err.topicTaken';
    if (code === 4) return 'err.topicName';
  }
  if (route === 'PUT users' && code === 2) {
    if (data === '用户名不合法') return 'err.badUserName';
    if (data === '密码不能为空') return 'err.emptyPassword';
  }
  if (route === 'POST users' && code === 4) return 'err.oldPassword';
  if (route.startsWith('DELETE broker/connections/') && code === 1) return 'err.noSuchClient';
  if (route === 'GET stream' && code === 1) return 'err.streamsFull';
  if (route === 'POST broker/publish') {
    if (code === 4) return 'err.topicName';
    if (code === 2 || code === 3) return 'err.badData';
  }
  if (err.apiMsg === '数据库错误' || data === '数据库错误') return 'err.database';
  if (status >= 500) return 'err.server';
  return 'err.failed';
}

// Messages beside which the server's detail adds something (why a name is invalid, what
// failed); after the others (a taken name, a refused token) it would only repeat the message
// in the database's English or the server's Chinese.
const DETAILED = new Set(['err.topicName', 'err.badData', 'err.failed', 'err.server', 'err.unexpected', 'err.network']);

// Whether to show the server's detail beside the message of `key`: never one of its fixed
// Chinese texts.
export function showDetail(detail, key = 'err.failed') {
  return DETAILED.has(key) && typeof detail === 'string' && detail !== '' && !/[\u4e00-\u9fff]/.test(detail);
}
