import { useState } from 'preact/hooks';
import { login } from '../state/account.js';
import { loginReason } from '../state/session.js';
import { t } from '../i18n/index.js';
import { errorKey } from '../lib/api_errors.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { Prefs } from './shell_prefs.jsx';

export function LoginPage() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [stay, setStay] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const reason = loginReason.value;

  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await login(username.trim(), password, stay);
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };

  return (
    <main class="login">
      <div class="login-prefs">
        <Prefs />
      </div>
      <form class="card login-card" onSubmit={submit} aria-labelledby="login-title">
        <div class="brand brand-big">
          <span class="brand-mark" aria-hidden="true" />
          tarq
        </div>
        <h1 id="login-title">{t('login.title')}</h1>
        <p class="muted">{t('login.lead')}</p>
        {reason && !error && (
          <p class="note note-warn" role="status" data-testid="login-reason">
            {reason.key ? t(reason.key) : t(errorKey({ status: 401, code: reason.code, route: '' }))}
          </p>
        )}
        <label class="field">
          <span>{t('login.username')}</span>
          <input name="username" autocomplete="username" required value={username} onInput={(e) => setUsername(e.currentTarget.value)} autofocus />
        </label>
        <label class="field">
          <span>{t('login.password')}</span>
          <input name="password" type="password" autocomplete="current-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        <label class="check">
          <input type="checkbox" name="stay" checked={stay} onChange={(e) => setStay(e.currentTarget.checked)} />
          <span>{t('login.stay')}</span>
        </label>
        <ErrorNote error={error} />
        <button type="submit" class="btn btn-primary btn-block" disabled={busy}>
          {busy ? t('login.busy') : t('login.submit')}
        </button>
      </form>
    </main>
  );
}
