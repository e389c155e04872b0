import { useEffect } from 'preact/hooks';
import { latest } from '../state/live.js';
import { seedLatest } from '../state/values.js';
import { formatRelative } from '../lib/format.js';
import { t } from '../i18n/index.js';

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
