// A payload shown as text, pretty JSON or a hex dump: chosen from the content, switchable.

import { useState } from 'preact/hooks';
import { detectKind, formatPayload } from '../lib/payload.js';
import { t } from '../i18n/index.js';

const KINDS = ['text', 'json', 'hex'];

export function PayloadView({ payload, compact = false }) {
  const auto = detectKind(payload);
  const [kind, setKind] = useState(null);
  const shown = kind || auto;
  return (
    <div class={`payload ${compact ? 'payload-compact' : ''}`}>
      <div class="seg" role="group" aria-label={t('payload.view')}>
        {KINDS.map((k) => (
          <button type="button" key={k} class={`seg-btn ${shown === k ? 'on' : ''}`} aria-pressed={shown === k} onClick={() => setKind(k)}>
            {t(`payload.${k}`)}
          </button>
        ))}
      </div>
      <pre class={`payload-body kind-${shown}`}>{formatPayload(payload, shown)}</pre>
    </div>
  );
}
