import { useEffect } from 'preact/hooks';
import { latest } from '../state/live.js';
import { seedLatest } from '../state/values.js';
import { formatRelative } from '../lib/format.js';
import { t } from '../i18n/index.js';
import { describeError } from '../ui/error_note.jsx';

// The newest message of a topic (live, or the newest stored one until a live one comes).
export function useLatest(topic) {
  useEffect(() => {
    seedLatest(topic);
  }, [topic]);
  return topic ? latest(topic).value : null;
}

export function Freshness({ message }) {
  if (!message) return <span class="muted">{t('widget.noData')}</span>;
  return (
    <span class="muted" title={new Date(message.timestamp * 1000).toLocaleString()}>
      {formatRelative(message.timestamp)}
    </span>
  );
}

// A failed action inside a widget: one short line that keeps the widget usable (the whole
// message is its tooltip and is read out to screen readers).
export function WidgetError({ error }) {
  const d = describeError(error);
  if (!d) return null;
  const full = d.detail ? `${d.main} ${d.detail}` : d.main;
  return (
    <p class="w-error" role="alert" title={full} data-testid="widget-error">
      {full}
    </p>
  );
}
