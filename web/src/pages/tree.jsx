// The live topic tree: every topic this account may see, by level, with its newest value,
// retained flag, message rate and recent numbers, from the live stream.

import { useState } from 'preact/hooks';
import { publishTo } from '../state/values.js';
import { ask } from '../ui/dialog.jsx';
import { ErrorNote } from '../ui/error_note.jsx';
import { tree, treeVersion } from '../state/tree.js';
import { liveStatus } from '../state/live.js';
import { navigate } from '../state/route.js';
import { TopicTree } from '../lib/topic_tree.js';
import { preview } from '../lib/payload.js';
import { formatNumber, formatShortTime, formatTime } from '../lib/format.js';
import { t } from '../i18n/index.js';
import { Sparkline } from '../ui/sparkline.jsx';
import { PayloadView } from '../ui/payload_view.jsx';
import { Icon } from '../ui/icons.jsx';

function Details({ node, onClose }) {
  const m = node.message;
  const [error, setError] = useState(null);
  const [cleared, setCleared] = useState(false);
  // A retained message is deleted by publishing an empty retained message on its topic.
  const clearRetained = async () => {
    const ok = await ask({ title: t('tree.clearTitle', { topic: node.path }), body: t('tree.clearBody'), confirm: t('tree.clear'), danger: true });
    if (!ok) return;
    try {
      await publishTo(node.path, '', 1, true);
      setCleared(true);
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <aside class="card tree-details" aria-label={node.path} data-testid="tree-details">
      <div class="card-head">
        <h2 class="card-title topic-name">{node.path}</h2>
        <button type="button" class="btn btn-ghost btn-sm" onClick={onClose} aria-label={t('common.close')}>×</button>
      </div>
      {m ? (
        <>
          <p class="muted small">
            {formatTime(m.timestamp)} · QoS {m.qos ?? '—'} {m.retain && <span class="badge">{t('tree.retained')}</span>}
          </p>
          <PayloadView payload={m.payload} />
          <div class="form-row">
            <button type="button" class="btn btn-sm" onClick={() => navigate(`/messages?topic=${encodeURIComponent(node.path)}`)}>
              <Icon name="messages" size={16} /> {t('nav.messages')}
            </button>
            <button type="button" class="btn btn-sm" onClick={() => navigate(`/charts?topic=${encodeURIComponent(node.path)}`)}>
              <Icon name="chart" size={16} /> {t('nav.charts')}
            </button>
            <button type="button" class="btn btn-sm" onClick={() => navigate(`/publish?topic=${encodeURIComponent(node.path)}`)}>
              <Icon name="publish" size={16} /> {t('nav.publish')}
            </button>
            {m.retain && !cleared && (
              <button type="button" class="btn btn-sm btn-danger" onClick={clearRetained}>
                <Icon name="trash" size={16} /> {t('tree.clear')}
              </button>
            )}
          </div>
          {cleared && <p class="note" role="status">{t('tree.cleared')}</p>}
          <ErrorNote error={error} />
        </>
      ) : (
        <p class="muted">{t('tree.levelOnly', { n: formatNumber(node.topics) })}</p>
      )}
    </aside>
  );
}

export function TreePage() {
  treeVersion.value; // redraw when the tree changes
  const [open, setOpen] = useState(() => new Set());
  const [filter, setFilter] = useState('');
  const [selected, setSelected] = useState(null);
  const now = Date.now() / 1000;
  const rows = tree.rows({ isOpen: (p) => open.has(p), filter });
  const toggle = (path) => {
    const next = new Set(open);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    setOpen(next);
  };
  const expandAll = () => {
    const all = new Set();
    const walk = (n) => {
      for (const c of n.children.values()) {
        if (c.children.size) {
          all.add(c.path);
          walk(c);
        }
      }
    };
    walk(tree.root);
    setOpen(all);
  };
  const sel = selected && rows.find((r) => r.node.path === selected)?.node;

  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('nav.tree')}</h1>
        <p class="muted">{t('tree.lead')}</p>
      </header>
      <div class="toolbar">
        <label class="field grow">
          <span class="sr-only">{t('tree.filter')}</span>
          <input type="search" placeholder={t('tree.filter')} value={filter} onInput={(e) => setFilter(e.currentTarget.value)} name="tree-filter" />
        </label>
        <button type="button" class="btn" onClick={expandAll}>{t('tree.expandAll')}</button>
        <button type="button" class="btn" onClick={() => setOpen(new Set())}>{t('tree.collapseAll')}</button>
        <span class="muted small" data-testid="tree-count" data-topics={tree.size}>{t('tree.count', { n: formatNumber(tree.size) })}</span>
      </div>
      <div class={`tree-layout ${sel ? 'with-details' : ''}`}>
        <div class="card card-flush">
          <ul class="tree" role="tree" aria-label={t('nav.tree')}>
            {rows.map(({ node, depth, open: isOpen, leaf }) => {
              const m = node.message;
              const rate = TopicTree.rate(node, now);
              return (
                <li
                  key={node.path}
                  role="treeitem"
                  aria-expanded={leaf ? undefined : isOpen}
                  aria-selected={selected === node.path}
                  class={`tree-row ${selected === node.path ? 'on' : ''}`}
                  style={{ '--depth': depth }}
                  data-topic={node.path}
                >
                  <button type="button" class="tree-toggle" onClick={() => !leaf && toggle(node.path)} disabled={leaf} aria-label={leaf ? undefined : `${isOpen ? t('tree.collapse') : t('tree.expand')} ${node.path}`}>
                    {leaf ? '' : isOpen ? '▾' : '▸'}
                  </button>
                  <button type="button" class="tree-name linkish" onClick={() => setSelected(node.path)}>
                    <span class="mono">{node.name || '∅'}</span>
                    {!leaf && <span class="muted small"> ({formatNumber(node.topics)})</span>}
                  </button>
                  {m && (
                    <span class="tree-value">
                      <code class="mono">{preview(m.payload, 40)}</code>
                      {m.retain && <span class="badge" title={t('tree.retainedHint')}>{t('tree.retained')}</span>}
                    </span>
                  )}
                  {m && <span class="tree-rate muted small" title={formatShortTime(m.timestamp)}>{t('tree.rate', { n: formatNumber(rate) })}</span>}
                  {m && <Sparkline values={node.spark} />}
                </li>
              );
            })}
          </ul>
          {rows.length === 0 && <p class="empty">{filter ? t('tree.noMatch') : liveStatus.value === 'open' ? t('tree.empty') : t(`live.${liveStatus.value}`)}</p>}
        </div>
        {sel && <Details node={sel} onClose={() => setSelected(null)} />}
      </div>
    </section>
  );
}
