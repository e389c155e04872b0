import { WidgetError } from './common.jsx';
import { useState } from 'preact/hooks';
import { publishTo } from '../state/values.js';
import { t } from '../i18n/index.js';

export function ButtonWidget({ config, editing }) {
  const { label, payload, publishTopic, qos } = config.options;
  const [state, setState] = useState('idle'); // idle | busy | done
  const [error, setError] = useState(null);
  const press = async () => {
    setState('busy');
    setError(null);
    try {
      await publishTo(publishTopic || config.topic, String(payload ?? ''), Number(qos) || 0);
      setState('done');
      setTimeout(() => setState('idle'), 1500);
    } catch (e) {
      setError(e);
      setState('idle');
    }
  };
  return (
    <div class="w-button">
      <button type="button" class="btn btn-primary btn-big" disabled={state === 'busy' || editing || !(publishTopic || config.topic)} onClick={press} data-testid="widget-button">
        {label || t('widget.send')}
      </button>
      <span class="muted" aria-live="polite">{state === 'done' ? t('widget.sent') : ''}</span>
      <WidgetError error={error} />
    </div>
  );
}
