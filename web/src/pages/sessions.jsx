// Persistent sessions (clients that connected with clean session off): the administrator sees
// every one, and may end one (its subscriptions and queued messages go).

import { useEffect, useState } from 'preact/hooks';
import { sessions as listSessions, endSession as endOne } from '../api/broker.js';
import { liveEpoch } from '../state/live.js';
import { t } from '../i18n/index.js';
import { formatNumber, formatShortTime, formatTime } from '../lib/format.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { ask } from '../ui/dialog.jsx';
import { AdminTabs } from './admin_tabs.jsx';

export function SessionsPage() {
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const [missing, setMissing] = useState(false);
  const [note, setNote] = useState('');

  const load = async () => {
    try {
      const data = await listSessions();
      setList(Array.isArray(data) ? data : []);
      setError(null);
      setMissing(false);
    } catch (e) {
      // A broker without this route answers 404 without an envelope.
      if (e.code === -1 && e.status === 404) setMissing(true);
      else setError(e);
    }
  };
  const epoch = liveEpoch.value;
  useEffect(() => {
    load();
  }, [epoch]);

  const end = async (s) => {
    const ok = await ask({ title: t('sessions.endTitle', { id: s.clientID }), body: t('sessions.endBody', { id: s.clientID }), confirm: t('sessions.end'), danger: true });
    if (!ok) return;
    try {
      const n = await endOne(s.clientID);
      setNote(n ? t('sessions.ended', { id: s.clientID }) : t('sessions.gone', { id: s.clientID }));
      await load();
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section class="page">
      <AdminTabs />
      <header class="page-head">
        <h1>{t('sessions.title')}</h1>
        <p class="muted">{t('sessions.lead')}</p>
      </header>
      {missing && <p class="note note-warn">{t('sessions.unsupported')}</p>}
      <ErrorNote error={error} />
      {note && <p class="note" role="status">{note}</p>}
      <div class="card card-flush table-wrap">
        <table class="table sessions">
          <thead>
            <tr>
              <th scope="col">{t('admin.clientId')}</th>
              <th scope="col">{t('login.username')}</th>
              <th scope="col">{t('sessions.state')}</th>
              <th scope="col">{t('admin.subs')}</th>
              <th scope="col" class="num">{t('admin.inflightQueued')}</th>
              <th scope="col" class="hide-phone">{t('sessions.expires')}</th>
              <th scope="col"><span class="sr-only">{t('common.actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            {(list || []).map((s) => (
              <tr key={s.clientID} data-session={s.clientID}>
                <td class="mono" data-label={t('admin.clientId')}>{s.clientID}</td>
                <td data-label={t('login.username')}>{s.username || '—'}</td>
                <td data-label={t('sessions.state')}>
                  <span class={`badge ${s.connected ? 'badge-live' : ''}`}>{s.connected ? t('sessions.connected') : t('sessions.offline')}</span>
                </td>
                <td data-label={t('admin.subs')} class="mono small">{Array.isArray(s.subscriptions) ? s.subscriptions.join(', ') || '—' : formatNumber(s.subscriptions)}</td>
                <td class="num" data-label={t('admin.inflightQueued')}>{formatNumber(s.inflight)} / {formatNumber(s.queued)}</td>
                <td class="hide-phone" title={s.expiresAt ? formatTime(s.expiresAt) : ''}>{s.expiresAt ? formatShortTime(s.expiresAt) : t('sessions.never')}</td>
                <td class="row-actions">
                  <button type="button" class="btn btn-sm btn-danger" onClick={() => end(s)} aria-label={`${t('sessions.end')}: ${s.clientID}`}>
                    {t('sessions.end')}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {list && list.length === 0 && <p class="empty">{t('sessions.none')}</p>}
      </div>
    </section>
  );
}
