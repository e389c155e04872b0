import { useEffect, useState } from 'preact/hooks';
import { route, navigate } from '../state/route.js';
import { messagesPage, removeMessage, removeMessagesOfTopic, exportTopic } from '../state/messages.js';
import { onMessage, liveEpoch } from '../state/live.js';
import { myTopics } from '../state/topics.js';
import { t } from '../i18n/index.js';
import { formatNumber, formatShortTime, formatTime, toLocalInput, fromLocalInput } from '../lib/format.js';
import { preview, detectKind, messagePayload } from '../lib/payload.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { Pager } from '../ui/pager.jsx';
import { ask } from '../ui/dialog.jsx';
import { Icon } from '../ui/icons.jsx';
import { TopicSelect } from '../ui/topic_select.jsx';
import { PayloadView } from '../ui/payload_view.jsx';

const PAGE = 50;

function filterFromQuery(q) {
  return { topic: q.get('topic') || '', startTime: Number(q.get('from')) || 0, endTime: Number(q.get('to')) || 0 };
}

function queryOf(f) {
  const q = new URLSearchParams();
  if (f.topic) q.set('topic', f.topic);
  if (f.startTime) q.set('from', f.startTime);
  if (f.endTime) q.set('to', f.endTime);
  const s = q.toString();
  return `/messages${s ? `?${s}` : ''}`;
}

function Row({ m, onDelete }) {
  const [open, setOpen] = useState(false);
  const payload = messagePayload(m, 'content');
  const kind = detectKind(payload);
  return (
    <>
      <tr class={open ? 'open' : ''} data-message-id={m.id}>
        <td data-label={t('messages.time')} class="nowrap" title={formatTime(m.timestamp)}>{formatShortTime(m.timestamp)}</td>
        <td data-label={t('messages.topic')} class="topic-name">{m.topic_name}</td>
        <td data-label={t('messages.device')} class="hide-phone muted">{m.device_id || '—'}</td>
        <td data-label={t('messages.payload')} class="payload-cell">
          <button type="button" class="linkish" aria-expanded={open} onClick={() => setOpen(!open)}>
            <code class="mono">{preview(payload, 64)}</code>
            <span class="badge">{t(`payload.${kind}`)}</span>
          </button>
        </td>
        <td class="row-actions">
          <button type="button" class="btn btn-ghost btn-sm btn-danger-text" onClick={() => onDelete(m)} aria-label={`${t('common.delete')} #${m.id}`} title={t('common.delete')}>
            <Icon name="trash" size={18} />
          </button>
        </td>
      </tr>
      {open && (
        <tr class="detail">
          <td colSpan={5}>
            <PayloadView payload={payload} />
          </td>
        </tr>
      )}
    </>
  );
}

export function MessagesPage() {
  const filter = filterFromQuery(route.value.query);
  const [offset, setOffset] = useState(0);
  const [data, setData] = useState({ messages: [], total: 0 });
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');
  const [from, setFrom] = useState(toLocalInput(filter.startTime));
  const [to, setTo] = useState(toLocalInput(filter.endTime));
  const key = `${filter.topic}|${filter.startTime}|${filter.endTime}`;
  const windowed = Boolean(filter.startTime && filter.endTime);

  const load = async (off) => {
    setLoading(true);
    try {
      setData(await messagesPage(filter, off, PAGE));
      setError(null);
    } catch (e) {
      setError(e);
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    setOffset(0);
    load(0);
  }, [key]);
  // After the link to the broker came back: read the page again.
  const epoch = liveEpoch.value;
  useEffect(() => {
    if (epoch) load(offset);
  }, [epoch]);
  // New messages appear as they are stored: the first page of an open-ended view is read again
  // (at most once a second) when a message arrives on a topic it shows.
  useEffect(() => {
    if (offset !== 0 || (filter.endTime && filter.endTime < Date.now() / 1000)) return undefined;
    let timer = 0;
    const off = onMessage((m) => {
      if (filter.topic ? m.topic !== filter.topic : !myTopics.value.some((tp) => tp.name === m.topic)) return;
      if (!timer) {
        timer = setTimeout(() => {
          timer = 0;
          load(0);
        }, 1000);
      }
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [key, offset]);

  const apply = (e) => {
    e.preventDefault();
    navigate(queryOf({ ...filter, startTime: fromLocalInput(from), endTime: fromLocalInput(to) }), { replace: true });
  };
  const clearWindow = () => {
    setFrom('');
    setTo('');
    navigate(queryOf({ topic: filter.topic }), { replace: true });
  };
  const setTopic = (topic) => navigate(queryOf({ ...filter, topic }), { replace: true });
  const page = (off) => {
    setOffset(off);
    load(off);
  };

  const del = async (m) => {
    const ok = await ask({ title: t('messages.deleteOneTitle'), body: t('messages.deleteOneBody', { id: m.id, topic: m.topic_name }), confirm: t('common.delete'), danger: true });
    if (!ok) return;
    try {
      await removeMessage(m.id);
      await load(offset);
    } catch (e) {
      setError(e);
    }
  };
  const delAll = async () => {
    const ok = await ask({
      title: t('messages.deleteAllTitle', { topic: filter.topic }),
      body: t('messages.deleteAllBody', { count: formatNumber(data.total), topic: filter.topic }),
      confirm: t('messages.deleteAll'),
      danger: true,
    });
    if (!ok) return;
    try {
      const n = await removeMessagesOfTopic(filter.topic);
      setNote(t('messages.deleted', { count: formatNumber(n) }));
      await load(0);
      setOffset(0);
    } catch (e) {
      setError(e);
    }
  };
  const doExport = async (format) => {
    try {
      const r = await exportTopic(filter, format);
      const params = { count: formatNumber(r.count), total: formatNumber(r.total), format: format.toUpperCase() };
      setNote(t(r.partial ? 'messages.exportedPartial' : 'messages.exported', params));
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('nav.messages')}</h1>
        <p class="muted">{t('messages.lead')}</p>
      </header>
      <form class="card filters" onSubmit={apply} aria-label={t('messages.filters')}>
        <label class="field">
          <span>{t('messages.topic')}</span>
          <TopicSelect id="msg-topic" value={filter.topic} onChange={setTopic} any />
        </label>
        <label class="field">
          <span>{t('messages.from')}</span>
          <input type="datetime-local" value={from} onInput={(e) => setFrom(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>{t('messages.to')}</span>
          <input type="datetime-local" value={to} onInput={(e) => setTo(e.currentTarget.value)} />
        </label>
        <div class="form-actions">
          <button type="submit" class="btn btn-primary">{t('messages.apply')}</button>
          {windowed && (
            <button type="button" class="btn" onClick={clearWindow}>
              {t('messages.clearWindow')}
            </button>
          )}
        </div>
      </form>
      {filter.topic && (
        <div class="toolbar">
          <span class="muted">{t('messages.topicTotal', { count: formatNumber(data.total) })}</span>
          <span class="spacer" />
          <button type="button" class="btn" onClick={() => doExport('csv')} data-testid="export-csv">
            <Icon name="download" /> CSV
          </button>
          <button type="button" class="btn" onClick={() => doExport('json')} data-testid="export-json">
            <Icon name="download" /> JSON
          </button>
          <button type="button" class="btn" onClick={() => navigate(`/charts?topic=${encodeURIComponent(filter.topic)}`)}>
            <Icon name="chart" /> {t('nav.charts')}
          </button>
          <button type="button" class="btn btn-danger" onClick={delAll} disabled={!data.total}>
            <Icon name="trash" /> {t('messages.deleteAll')}
          </button>
        </div>
      )}
      {note && <p class="note" role="status">{note}</p>}
      <ErrorNote error={error} />
      <div class="card card-flush">
        <table class="table messages" aria-busy={loading}>
          <thead>
            <tr>
              <th scope="col">{t('messages.time')}</th>
              <th scope="col">{t('messages.topic')}</th>
              <th scope="col" class="hide-phone">{t('messages.device')}</th>
              <th scope="col">{t('messages.payload')}</th>
              <th scope="col"><span class="sr-only">{t('common.actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            {data.messages.map((m) => (
              <Row key={m.id} m={m} onDelete={del} />
            ))}
          </tbody>
        </table>
        {!loading && data.messages.length === 0 && <p class="empty">{windowed ? t('messages.noneInWindow') : t('messages.none')}</p>}
      </div>
      <Pager offset={offset} length={PAGE} total={windowed ? null : data.total} hasMore={data.messages.length === PAGE} onChange={page} />
    </section>
  );
}
