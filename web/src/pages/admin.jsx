import { useEffect, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { loadUsers, loadConnections, loadBrokerInfo, addUsers, removeUser, setPassword, disconnectClient } from '../state/admin.js';
import { onMessage, liveEpoch } from '../state/live.js';
import { session, ADMIN } from '../state/session.js';
import { t } from '../i18n/index.js';
import { formatNumber, formatShortTime, formatTime } from '../lib/format.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { ask } from '../ui/dialog.jsx';
import { AdminTabs } from './admin_tabs.jsx';
import { Icon } from '../ui/icons.jsx';

// Seconds now, once a second while a page shows it.
const nowSeconds = signal(Math.floor(Date.now() / 1000));
setInterval(() => {
  nowSeconds.value = Math.floor(Date.now() / 1000);
}, 1000);

// The uptime the broker reported, counted on since the answer came.
function Uptime({ info }) {
  const s = info.uptime + Math.max(0, nowSeconds.value - info.receivedAt);
  return <span data-testid="uptime">{uptimeText(s)}</span>;
}

function uptimeText(s) {
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return d ? `${d}d ${h}h` : h ? `${h}h ${m}m` : `${m}m ${s % 60}s`;
}

function Accounts() {
  const [users, setUsers] = useState([]);
  const [rows, setRows] = useState([{ username: '', password: '' }]);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');

  const load = async () => {
    try {
      setUsers(await loadUsers());
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    load();
  }, []);

  const setRow = (i, k, v) => setRows(rows.map((r, j) => (j === i ? { ...r, [k]: v } : r)));
  const create = async (e) => {
    e.preventDefault();
    const list = rows.map((r) => ({ username: r.username.trim(), password: r.password })).filter((r) => r.username);
    if (!list.length) return;
    setError(null);
    try {
      const n = await addUsers(list);
      setNote(t('admin.created', { n: formatNumber(n), asked: formatNumber(list.length) }));
      setRows([{ username: '', password: '' }]);
      await load();
    } catch (err) {
      setError(err);
    }
  };
  const remove = async (u) => {
    const ok = await ask({
      title: t('admin.deleteTitle', { name: u.username }),
      body: (
        <>
          <p>{t('admin.deleteBody', { name: u.username })}</p>
          <ul>
            <li>{t('admin.deleteTopics', { name: u.username })}</li>
            <li>{t('admin.deleteMessages', { name: u.username })}</li>
            <li>{t('admin.deleteProjects', { name: u.username })}</li>
          </ul>
          <p class="muted">{t('admin.deleteClients')}</p>
          {u.username === session.value?.username && (
            <p class="note note-warn" data-testid="self-delete">
              <strong>{t('account.selfDeleteWarning')}</strong>
            </p>
          )}
        </>
      ),
      confirm: t('admin.deleteConfirm'),
      danger: true,
    });
    if (!ok) return;
    try {
      await removeUser(u.id);
      setNote(t('admin.deleted', { name: u.username }));
      await load();
    } catch (e) {
      setError(e);
    }
  };
  const password = async (u) => {
    const pw = await ask({ title: t('admin.passwordTitle', { name: u.username }), confirm: t('common.save'), input: { label: t('account.newPassword'), type: 'password', required: true, autocomplete: 'new-password' } });
    if (!pw) return;
    try {
      await setPassword(u.username, pw);
      setNote(t('admin.passwordChanged', { name: u.username }));
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section class="card" aria-labelledby="accounts-title">
      <h2 id="accounts-title" class="card-title">{t('admin.accounts')}</h2>
      <ErrorNote error={error} />
      {note && <p class="note" role="status">{note}</p>}
      <table class="table">
        <thead>
          <tr>
            <th scope="col" class="num">ID</th>
            <th scope="col">{t('login.username')}</th>
            <th scope="col"><span class="sr-only">{t('common.actions')}</span></th>
          </tr>
        </thead>
        <tbody>
          {users.map((u) => (
            <tr key={u.id} data-user={u.username}>
              <td class="num">{u.id}</td>
              <td>{u.username}{u.username === ADMIN && <span class="badge">{t('admin.administrator')}</span>}</td>
              <td class="row-actions">
                <button type="button" class="btn btn-ghost btn-sm" onClick={() => password(u)} aria-label={`${t('admin.password')}: ${u.username}`} title={t('admin.password')}>
                  <Icon name="key" size={18} />
                </button>
                <button type="button" class="btn btn-ghost btn-sm btn-danger-text" onClick={() => remove(u)} aria-label={`${t('common.delete')}: ${u.username}`} title={t('common.delete')}>
                  <Icon name="trash" size={18} />
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <form onSubmit={create} class="stack new-users" aria-labelledby="new-users">
        <h3 id="new-users">{t('admin.newAccounts')}</h3>
        {rows.map((r, i) => (
          <div class="form-row" key={i}>
            <label class="field grow">
              <span>{t('login.username')}</span>
              <input name={`new-username-${i}`} value={r.username} onInput={(e) => setRow(i, 'username', e.currentTarget.value)} autocomplete="off" required={i === 0} />
            </label>
            <label class="field grow">
              <span>{t('login.password')}</span>
              <input name={`new-password-${i}`} type="password" value={r.password} onInput={(e) => setRow(i, 'password', e.currentTarget.value)} autocomplete="new-password" required={Boolean(r.username)} />
            </label>
          </div>
        ))}
        <div class="form-row">
          <button type="button" class="btn" onClick={() => setRows([...rows, { username: '', password: '' }])}>
            <Icon name="plus" /> {t('admin.anotherRow')}
          </button>
          <span class="spacer" />
          <button type="submit" class="btn btn-primary">{t('admin.createAccounts')}</button>
        </div>
      </form>
    </section>
  );
}

function Clients() {
  const [list, setList] = useState([]);
  const [info, setInfo] = useState(null);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');

  const load = async () => {
    try {
      const [c, i] = await Promise.all([loadConnections(), loadBrokerInfo()]);
      setList(c);
      setInfo(i && { ...i, receivedAt: Math.floor(Date.now() / 1000) });
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  const epoch = liveEpoch.value;
  useEffect(() => {
    if (epoch) load();
  }, [epoch]);
  useEffect(() => {
    load();
    // Presence announcements on $SYS tell when the list changes.
    let timer = 0;
    const off = onMessage((m) => {
      if (m.topic.startsWith('$SYS/broker/connection/clients/') && !timer) {
        timer = setTimeout(() => {
          timer = 0;
          load();
        }, 300);
      }
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, []);

  const kick = async (c) => {
    const ok = await ask({ title: t('admin.disconnectTitle', { id: c.clientID }), body: t('admin.disconnectBody', { id: c.clientID, user: c.username || '—' }), confirm: t('admin.disconnect'), danger: true });
    if (!ok) return;
    try {
      await disconnectClient(c.clientID);
      setNote(t('admin.disconnected', { id: c.clientID }));
      await load();
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section class="card" aria-labelledby="clients-title">
      <div class="card-head">
        <h2 id="clients-title" class="card-title">{t('admin.clients')}</h2>
        <button type="button" class="btn btn-sm" onClick={load} aria-label={t('common.refresh')}>
          <Icon name="refresh" size={16} />
        </button>
      </div>
      {info && (
        <dl class="facts">
          <div><dt>{t('admin.version')}</dt><dd>{info.version}</dd></div>
          <div><dt>{t('admin.uptime')}</dt><dd><Uptime info={info} /></dd></div>
          <div><dt>{t('admin.clientCount')}</dt><dd>{formatNumber(info.clients)}</dd></div>
          <div><dt>{t('admin.subscriptions')}</dt><dd>{formatNumber(info.subscriptions)}</dd></div>
          <div><dt>{t('admin.received')}</dt><dd>{formatNumber(info.messagesReceived)}</dd></div>
          <div><dt>{t('admin.sent')}</dt><dd>{formatNumber(info.messagesSent)}</dd></div>
        </dl>
      )}
      <ErrorNote error={error} />
      {note && <p class="note" role="status">{note}</p>}
      <div class="table-wrap">
      <table class="table clients">
        <thead>
          <tr>
            <th scope="col">{t('admin.clientId')}</th>
            <th scope="col">{t('login.username')}</th>
            <th scope="col" class="hide-phone">{t('admin.address')}</th>
            <th scope="col" class="hide-phone">{t('admin.protocol')}</th>
            <th scope="col">{t('admin.since')}</th>
            <th scope="col" class="num">{t('admin.subs')}</th>
            <th scope="col" class="num hide-narrow">{t('admin.inflightQueued')}</th>
            <th scope="col"><span class="sr-only">{t('common.actions')}</span></th>
          </tr>
        </thead>
        <tbody>
          {list.map((c) => (
            <tr key={c.clientID} data-client={c.clientID}>
              <td class="mono" data-label={t('admin.clientId')}>{c.clientID}</td>
              <td data-label={t('login.username')}>{c.username || '—'}</td>
              <td class="hide-phone mono">{c.remoteAddr}</td>
              <td class="hide-phone">{c.protocol || '—'}</td>
              <td data-label={t('admin.since')} title={formatTime(c.connectedSince)}>{formatShortTime(c.connectedSince)}</td>
              <td class="num" data-label={t('admin.subs')} title={Array.isArray(c.subscriptions) ? c.subscriptions.join('\n') : undefined}>
                {formatNumber(Array.isArray(c.subscriptions) ? c.subscriptions.length : c.subscriptions)}
              </td>
              <td class="num hide-narrow" data-label={t('admin.inflightQueued')}>
                {formatNumber(c.inflight)}
                {typeof c.queued === 'number' && ` / ${formatNumber(c.queued)}`}
              </td>
              <td class="row-actions">
                <button type="button" class="btn btn-sm btn-danger" onClick={() => kick(c)} aria-label={`${t('admin.disconnect')}: ${c.clientID}`}>
                  {t('admin.disconnect')}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      </div>
      {list.length === 0 && <p class="empty">{t('admin.noClients')}</p>}
    </section>
  );
}

// Which authentication provider the broker runs: broker/info's "auth" ("" for none; absent
// from an older broker, which then gets no warning).
function authProvider(info) {
  return typeof info?.auth === 'string' ? info.auth : undefined;
}

function NoAuthWarning() {
  const [provider, setProvider] = useState(undefined);
  useEffect(() => {
    loadBrokerInfo()
      .then((i) => setProvider(authProvider(i)))
      .catch(() => {});
  }, []);
  if (provider !== '') return null;
  return (
    <p class="note note-warn" role="alert" data-testid="no-auth">
      {t('admin.noAuth')}
    </p>
  );
}

export function AdminPage() {
  return (
    <section class="page">
      <AdminTabs />
      <header class="page-head">
        <h1>{t('nav.admin')}</h1>
        <p class="muted">{t('admin.lead')}</p>
      </header>
      <NoAuthWarning />
      <div class="admin-stack">
        <Accounts />
        <Clients />
      </div>
    </section>
  );
}
