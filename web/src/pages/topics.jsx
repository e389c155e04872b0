import { useEffect, useState } from 'preact/hooks';
import { session } from '../state/session.js';
import { addTopic, removeTopic, topicsPage } from '../state/topics.js';
import { latest, onMessage, liveEpoch } from '../state/live.js';
import { t } from '../i18n/index.js';
import { formatNumber, formatShortTime } from '../lib/format.js';
import { preview, messagePayload } from '../lib/payload.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { Pager } from '../ui/pager.jsx';
import { ask } from '../ui/dialog.jsx';
import { Icon } from '../ui/icons.jsx';
import { navigate } from '../state/route.js';

const PAGE = 20;

// What to send for a typed name: a name that already carries the owner's prefix is sent
// without it (the API puts it in front).
function withoutPrefix(user, name) {
  return name.startsWith(`${user}/`) ? name.slice(user.length + 1) : name;
}

// The name the API will store: the owner's prefix in front, the slash not doubled.
function storedName(user, typed) {
  const name = withoutPrefix(user, typed);
  if (!name) return '';
  return name.startsWith('/') ? `${user}${name}` : `${user}/${name}`;
}

function Newest({ row }) {
  const live = latest(row.name).value;
  const m = live && (!row.newest || live.timestamp >= row.newest.timestamp) ? { content: live.payload, timestamp: live.timestamp, live: true } : row.newest && { ...row.newest, content: messagePayload(row.newest, 'content') };
  if (!m) return <span class="muted">{t('topics.noMessages')}</span>;
  return (
    <span class="newest">
      <code class="mono">{preview(m.content, 48)}</code>
      <span class="muted small"> {formatShortTime(m.timestamp)}</span>
      {m.live && <span class="badge badge-live">{t('live.badge')}</span>}
    </span>
  );
}

export function TopicsPage() {
  const user = session.value.username;
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState({ rows: [], total: 0 });
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [formError, setFormError] = useState(null);
  const [busy, setBusy] = useState(false);

  const load = async (off = offset) => {
    setLoading(true);
    try {
      setPage(await topicsPage(off, PAGE));
      setError(null);
    } catch (e) {
      setError(e);
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    load(offset);
  }, [offset]);
  // After the link to the broker came back: read the page again.
  const epoch = liveEpoch.value;
  useEffect(() => {
    if (epoch) load(offset);
  }, [epoch]);
  // The stored counts follow new messages (read again at most every two seconds).
  useEffect(() => {
    let timer = 0;
    const off = onMessage((m) => {
      if (!page.rows.some((r) => r.name === m.topic) || timer) return;
      timer = setTimeout(() => {
        timer = 0;
        load(offset);
      }, 2000);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [page, offset]);

  const declare = async (e) => {
    e.preventDefault();
    setBusy(true);
    setFormError(null);
    try {
      await addTopic(withoutPrefix(user, name.trim()), description.trim());
      setName('');
      setDescription('');
      if (offset === 0) await load(0);
      else setOffset(0);
    } catch (err) {
      setFormError(err);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (row) => {
    const ok = await ask({
      title: t('topics.deleteTitle', { name: row.name }),
      body: t('topics.deleteBody', { count: formatNumber(row.count ?? 0) }),
      confirm: t('common.delete'),
      danger: true,
    });
    if (!ok) return;
    try {
      await removeTopic(row.id);
      await load(offset);
    } catch (err) {
      setError(err);
    }
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('nav.topics')}</h1>
        <p class="muted">{t('topics.lead')}</p>
      </header>

      <form class="card declare" onSubmit={declare} aria-labelledby="declare-title">
        <h2 id="declare-title" class="card-title">{t('topics.declare')}</h2>
        <div class="field">
          <label for="topic-name">{t('topics.name')}</label>
          <div class="prefixed">
            <span class="prefix" aria-hidden="true">{user}/</span>
            <input id="topic-name" name="topic" required value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder={t('topics.namePlaceholder')} aria-describedby="topic-stored" />
          </div>
          <small id="topic-stored" class="muted">{name.trim() ? t('topics.storedAs', { name: storedName(user, name.trim()) }) : t('topics.prefixNote', { prefix: `${user}/` })}</small>
        </div>
        <label class="field">
          <span>{t('topics.description')}</span>
          <input name="description" value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
        </label>
        <div class="form-actions">
          <button type="submit" class="btn btn-primary" disabled={busy || !name.trim()}>
            <Icon name="plus" /> {t('topics.declareButton')}
          </button>
        </div>
        <ErrorNote error={formError} />
      </form>

      <ErrorNote error={error} />
      <div class="card card-flush">
        <table class="table" aria-busy={loading}>
          <thead>
            <tr>
              <th scope="col">{t('topics.name')}</th>
              <th scope="col" class="hide-phone">{t('topics.description')}</th>
              <th scope="col">{t('topics.newest')}</th>
              <th scope="col" class="num">{t('topics.stored')}</th>
              <th scope="col"><span class="sr-only">{t('common.actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            {page.rows.map((row) => (
              <tr key={row.id} data-topic={row.name}>
                <td data-label={t('topics.name')}>
                  <a href={`/messages?topic=${encodeURIComponent(row.name)}`} onClick={(e) => { e.preventDefault(); navigate(`/messages?topic=${encodeURIComponent(row.name)}`); }} class="topic-name">{row.name}</a>
                </td>
                <td class="hide-phone muted">{row.description}</td>
                <td data-label={t('topics.newest')}><Newest row={row} /></td>
                <td class="num" data-label={t('topics.stored')}>{row.count === null ? '—' : formatNumber(row.count)}</td>
                <td class="row-actions">
                  <button type="button" class="btn btn-ghost btn-sm" onClick={() => navigate(`/charts?topic=${encodeURIComponent(row.name)}`)} title={t('nav.charts')} aria-label={`${t('nav.charts')}: ${row.name}`}>
                    <Icon name="chart" size={18} />
                  </button>
                  <button type="button" class="btn btn-ghost btn-sm btn-danger-text" onClick={() => remove(row)} aria-label={`${t('common.delete')}: ${row.name}`} title={t('common.delete')}>
                    <Icon name="trash" size={18} />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {!loading && page.rows.length === 0 && <p class="empty">{t('topics.none')}</p>}
      </div>
      {page.total > PAGE && <Pager offset={offset} length={PAGE} total={page.total} onChange={setOffset} />}
    </section>
  );
}
