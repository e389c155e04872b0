import { describe, it, expect } from 'vitest';
import { errorKey, showDetail } from './api_errors.js';

describe('errorKey', () => {
  it.each([
    [{ status: 0, code: -1 }, 'err.network'],
    [{ status: 500, code: -1, route: 'PUT topics' }, 'err.server'],
    [{ status: 200, code: -1 }, 'err.unexpected'],
    [{ status: 401, code: 3, route: 'POST login', apiMsg: '用户名密码错误' }, 'err.wrongPassword'],
    [{ status: 429, code: 5, route: 'POST login' }, 'err.throttled'],
    [{ status: 401, code: 2, route: 'GET users/me' }, 'err.tokenInvalid'],
    [{ status: 401, code: 7, route: 'GET topics' }, 'err.tokenExpired'],
    [{ status: 401, code: 8, route: 'GET topics' }, 'err.tokenRevoked'],
    [{ status: 401, code: 9, route: 'GET topics' }, 'err.accountDeleted'],
    [{ status: 403, code: 10, route: 'GET topics' }, 'err.defaultPassword'],
    [{ status: 401, code: 1, route: 'GET broker/connections' }, 'err.notAllowed'],
    [{ status: 200, code: 3, route: 'PUT topics', data: 'UNIQUE constraint failed: topic.name' }, 'err.topicTaken'],
    [{ status: 200, code: 3, route: 'POST users' }, 'err.failed'],
    [{ status: 200, code: 4, route: 'POST users', data: '原密码错误' }, 'err.oldPassword'],
    [{ status: 200, code: 2, route: 'PUT users', data: '用户名不合法' }, 'err.badUserName'],
    [{ status: 200, code: 1, route: 'DELETE broker/connections/x' }, 'err.noSuchClient'],
    [{ status: 200, code: 1, route: 'GET projects', apiMsg: '失败', data: '数据库错误' }, 'err.database'],
  ])('%j is %s', (err, key) => {
    expect(errorKey(err)).toBe(key);
  });

  it('shows a detail only when it is not one of the server\'s Chinese texts', () => {
    expect(showDetail('invalid topic name: wildcard')).toBe(true);
    expect(showDetail('数据不正确')).toBe(false);
    expect(showDetail('')).toBe(false);
    expect(showDetail(null)).toBe(false);
    // a taken name says all there is; SQLite's text would only repeat it in English
    expect(showDetail('UNIQUE constraint failed: topic.name', 'err.topicTaken')).toBe(false);
    expect(showDetail('invalid topic name: wildcard', 'err.topicName')).toBe(true);
  });
});
