import { useLatest, Freshness } from './common.jsx';
import { pickNumber, preview } from '../lib/payload.js';
import { formatNumber } from '../lib/format.js';

export function ValueWidget({ config }) {
  const m = useLatest(config.topic);
  const { field, unit, decimals } = config.options;
  const n = m ? pickNumber(m.payload, field) : null;
  const digits = decimals === '' || decimals === undefined ? undefined : Number(decimals);
  const shown = n !== null ? formatNumber(n, digits === undefined ? { maximumFractionDigits: 3 } : { minimumFractionDigits: digits, maximumFractionDigits: digits }) : m ? preview(m.payload, 40) : '—';
  return (
    <div class="w-value">
      <div class="w-value-number" data-testid="widget-value">
        {shown}
        {unit && n !== null && <span class="w-unit"> {unit}</span>}
      </div>
      <Freshness message={m} />
    </div>
  );
}
