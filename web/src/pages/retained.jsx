// The retained messages the account may see (the administrator: all of them), by topic, in
// pages: filter by the beginning of the topic, view a payload, delete one. Deleting publishes
// an empty retained message on the topic, which is how MQTT removes one.

import { useEffect, useState } from 'preact/hooks';
import { retained as listRetained, publish } from '../api/broker.js';
import { liveEpoch } from '../state/live.js';
import { session, isAdmin } from '../state/session.js';
import { t } from '../i18n/index.js';
import { formatNumber } from '../lib/format.js';
import { preview, detectKind, messagePayload } from '../lib/payload.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { Pager } from '../ui/pager.jsx';
import { ask } from '../ui/dialog.jsx';
import { Icon } from '../ui/icons.jsx';
import { PayloadView } from '../ui/payload_view.jsx';

const PAGE = 50;

function Row({ m, onDelete }) {
  const [open, setOpen] = useState(false);
  const payload = messagePayload(m);
  const kind = detectKind(payload);
  return (
    <>
      <tr class={open ? 'open' : ''} data-retained={m.topic}>
        <td data-label={t('messages.topic')} class="topic-name">{m.topic}</td>
        <td data-label="QoS" class="num">{m.qos}</td>
        <td data-label={t('retained.size')} class="num hide-phone">{formatNumber(m.size)} B</td>
        <td data-label={t('messages.payload')} class="payload-cell">
          <button type="button" class="linkish" aria-expanded={open} onClick={() => setOpen(!open)}>
            <code class="mono">{preview(payload, 64)}</code>
            <span class="badge">{t(`payload.${kind}`)}</span>
          </button>
        </td>
        <td class="row-actions">
          <button type="button" class="btn btn-ghost btn-sm btn-danger-text" onClick={() => onDelete(m)} aria-label={`${t('tree.clear')}: ${m.topic}`} title={t('tree.clear')}>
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

export function RetainedPage() {
  const [prefix, setPrefix] = useState('');
  const [shown, setShown] = useState('');
  const [offset, setOffset] = useState(0);
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');

  const load = async (p = shown, off = offset) => {
    try {
      const d = await listRetained({ prefix: p, offset: off, length: PAGE });
      setData({ messages: Array.isArray(d?.messages) ? d.messages : [], total: Number(d?.total) || 0 });
      setError(null);
    } catch (e) {
      setError(e);
    }
  };

  // The filter applies a moment after typing stops.
  useEffect(() => {
    const timer = setTimeout(() => {
      if (prefix === shown) return;
      setShown(prefix);
      setOffset(0);
    }, 250);
    return () => clearTimeout(timer);
  }, [prefix]);

  const epoch = liveEpoch.value;
  useEffect(() => {
    load(shown, offset);
  }, [shown, offset, epoch]);

  const remove = async (m) => {
    const ok = await ask({ title: t('tree.clearTitle', { topic: m.topic }), body: t('tree.clearBody'), confirm: t('tree.clear'), danger: true });
    if (!ok) return;
    try {
      await publish(m.topic, '', 0, true);
      setNote(t('retained.deleted', { topic: m.topic }));
      await load();
    } catch (e) {
      setError(e);
    }
  };

  const own = `${session.value?.username || ''}/`;
  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('retained.title')}</h1>
        <p class="muted">{isAdmin.value ? t('retained.leadAdmin') : t('retained.lead', { prefix: own })}</p>
      </header>
      <div class="toolbar">
        <label class="field grow">
          <span class="sr-only">{t('retained.filter')}</span>
          <input type="search" name="retained-filter" placeholder={t('retained.filter')} value={prefix} onInput={(e) => setPrefix(e.currentTarget.value)} />
        </label>
        <button type="button" class="btn" onClick={() => load()}>
          <Icon name="refresh" size={16} /> {t('common.refresh')}
        </button>
        {data && <span class="muted small" data-testid="retained-count" data-total={data.total}>{t('retained.count', { n: formatNumber(data.total) })}</span>}
      </div>
      <ErrorNote error={error} />
      {note && <p class="note" role="status">{note}</p>}
      <div class="card card-flush table-wrap">
        <table class="table retained">
          <thead>
            <tr>
              <th scope="col">{t('messages.topic')}</th>
              <th scope="col" class="num">QoS</th>
              <th scope="col" class="num hide-phone">{t('retained.size')}</th>
              <th scope="col">{t('messages.payload')}</th>
              <th scope="col"><span class="sr-only">{t('common.actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            {(data?.messages || []).map((m) => (
              <Row key={m.topic} m={m} onDelete={remove} />
            ))}
          </tbody>
        </table>
        {data && data.messages.length === 0 && <p class="empty">{shown ? t('retained.noneMatch', { prefix: shown }) : t('retained.none')}</p>}
      </div>
      {data && data.total > PAGE && <Pager offset={offset} length={PAGE} total={data.total} onChange={setOffset} />}
    </section>
  );
}
