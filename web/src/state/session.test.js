import { describe, it, expect, beforeEach } from 'vitest';
import { needsRenewal, startSession, endSession, session } from './session.js';

describe('the session', () => {
  beforeEach(() => {
    endSession(null);
  });

  it.each([
    [{ issuedAt: 1000, expiresAt: 2000 }, 1400, false],
    [{ issuedAt: 1000, expiresAt: 2000 }, 1500, true],
    [{ issuedAt: 1000, expiresAt: 2000 }, 1999, true],
    [{ issuedAt: 1000, expiresAt: 2000 }, 2000, false], // expired: too late to renew
    [{ issuedAt: 1000 }, 5000, false], // no expiry known: nothing to renew
  ])('%j at %i needs renewal: %s', (s, now, want) => {
    expect(needsRenewal({ token: 'Bearer x', username: 'a', ...s }, now)).toBe(want);
  });

  it('keeps a "stay signed in" token in localStorage, any other in sessionStorage', () => {
    startSession({ username: 'alice', token: 'Bearer a', expiresAt: 99 }, true);
    expect(JSON.parse(localStorage.getItem('tarq.session')).token).toBe('Bearer a');
    expect(sessionStorage.getItem('tarq.session')).toBeNull();
    startSession({ username: 'bob', token: 'Bearer b' }, false);
    expect(JSON.parse(sessionStorage.getItem('tarq.session')).token).toBe('Bearer b');
    expect(localStorage.getItem('tarq.session')).toBeNull();
    endSession(null);
    expect(session.value).toBeNull();
    expect(sessionStorage.getItem('tarq.session')).toBeNull();
  });
});
