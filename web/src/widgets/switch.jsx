import { useState } from 'preact/hooks';
import { useLatest, Freshness, WidgetError } from './common.jsx';
import { publishTo } from '../state/values.js';
import { decodeUtf8 } from '../lib/payload.js';
import { t } from '../i18n/index.js';

function text(payload) {
  return payload instanceof Uint8Array ? (decodeUtf8(payload) ?? '') : String(payload ?? '');
}

// Shows the state of its topic (on when the newest payload is the "on" payload) and publishes
// the other payload when switched.
export function SwitchWidget({ config, editing }) {
  const m = useLatest(config.topic);
  const { onPayload, offPayload, publishTopic, qos } = config.options;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const on = m ? text(m.payload).trim() === String(onPayload).trim() : false;
  const toggle = async () => {
    setBusy(true);
    setError(null);
    try {
      await publishTo(publishTopic || config.topic, on ? offPayload : onPayload, Number(qos) || 0);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="w-switch">
      <button type="button" role="switch" aria-checked={on} class={`switch ${on ? 'on' : ''}`} disabled={busy || editing || !config.topic} onClick={toggle} aria-label={config.title || config.topic} data-testid="widget-switch">
        <span class="switch-knob" />
      </button>
      <span class="w-switch-state">{on ? t('widget.on') : t('widget.off')}</span>
      <Freshness message={m} />
      <WidgetError error={error} />
    </div>
  );
}
