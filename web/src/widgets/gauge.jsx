import { useLatest, Freshness } from './common.jsx';
import { pickNumber } from '../lib/payload.js';
import { Gauge } from '../ui/gauge.jsx';

export function GaugeWidget({ config }) {
  const m = useLatest(config.topic);
  const { field, unit, min, max } = config.options;
  const n = m ? pickNumber(m.payload, field) : null;
  return (
    <div class="w-gauge" data-testid="widget-gauge" data-value={n ?? ''}>
      <Gauge value={n} min={min} max={max} unit={unit} label={config.title || config.topic} />
      <Freshness message={m} />
    </div>
  );
}
