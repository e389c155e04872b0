// The broker's own figures as charts over the last hour (kept in this page while the app is
// open): connected clients, messages in and out per second, dropped deliveries, stored
// messages per second and memory.

import { useEffect, useState } from 'preact/hooks';
import { figures, latestFigures, pollFigures, POLL_MS } from '../state/figures.js';
import { t } from '../i18n/index.js';
import { formatNumber } from '../lib/format.js';
import { LineChart } from '../ui/line_chart.jsx';
import { ErrorNote } from '../ui/error_note.jsx';
import { AdminTabs } from './admin_tabs.jsx';

function Figure({ title, feed, value, unit = '', testid }) {
  return (
    <section class="card figure" data-testid={testid} data-rows={feed.rows}>
      <div class="card-head">
        <h2 class="card-title">{title}</h2>
        <span class="figure-now">{value === null || value === undefined ? '—' : `${formatNumber(value, { maximumFractionDigits: 1 })}${unit}`}</span>
      </div>
      <LineChart feed={feed} height={160} label={title} />
    </section>
  );
}

export function BrokerPage() {
  const [error, setError] = useState(null);
  useEffect(() => {
    let stopped = false;
    const tick = () =>
      pollFigures()
        .then(() => setError(null))
        .catch((e) => !stopped && setError(e));
    tick();
    const timer = setInterval(tick, POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, []);
  // Series names in the reader's language.
  figures.rates.fields = [t('figures.in'), t('figures.out')];
  figures.clients.fields = [t('figures.clients')];
  figures.dropped.fields = [t('figures.dropped')];
  figures.stored.fields = [t('figures.stored')];
  figures.memory.fields = [t('figures.memory')];
  const f = latestFigures.value;
  return (
    <section class="page">
      <AdminTabs />
      <header class="page-head">
        <h1>{t('figures.title')}</h1>
        <p class="muted">{t('figures.lead')}</p>
      </header>
      <ErrorNote error={error} />
      {f && !f.metrics && <p class="note">{t('figures.noMetrics')}</p>}
      <div class="figures">
        <Figure testid="figure-clients" title={t('figures.clients')} feed={figures.clients} value={figures.clients.last(0)} />
        <Figure testid="figure-rates" title={t('figures.rates')} feed={figures.rates} value={figures.rates.last(0)} unit="/s" />
        <Figure testid="figure-dropped" title={t('figures.dropped')} feed={figures.dropped} value={figures.dropped.last(0)} unit="/s" />
        <Figure testid="figure-stored" title={t('figures.stored')} feed={figures.stored} value={figures.stored.last(0)} unit="/s" />
        <Figure testid="figure-memory" title={t('figures.memory')} feed={figures.memory} value={figures.memory.last(0)} unit=" MB" />
      </div>
    </section>
  );
}
