import { useEffect, useState } from 'preact/hooks';
import { route, navigate } from '../state/route.js';
import { followTopic } from '../state/values.js';
import { liveEpoch } from '../state/live.js';
import { liveStatus } from '../state/live.js';
import { t } from '../i18n/index.js';
import { formatNumber } from '../lib/format.js';
import { TopicSelect } from '../ui/topic_select.jsx';
import { LineChart } from '../ui/line_chart.jsx';
import { ErrorNote } from '../ui/error_note.jsx';

const RANGES = [1, 6, 24, 168, 720, 0]; // hours; 0: everything stored

export function ChartsPage() {
  const q = route.value.query;
  const topic = q.get('topic') || '';
  const hours = q.has('hours') ? Number(q.get('hours')) : 24;
  const [state, setState] = useState({ feed: null, info: null, error: null });
  const [, setTick] = useState(0);

  // Read the history again when the link to the broker comes back: it fills the gap.
  const epoch = liveEpoch.value;
  useEffect(() => {
    if (!topic) {
      setState({ feed: null, info: null, error: null });
      return undefined;
    }
    const f = followTopic(topic, { hours, maxPoints: 2000 });
    setState({ feed: f.feed, info: null, error: null });
    f.ready.then((info) => setState((s) => ({ ...s, info })), (error) => setState((s) => ({ ...s, error })));
    // Counters under the chart follow the live points.
    let pending = 0;
    const off = f.feed.onChange(() => {
      if (!pending) pending = setTimeout(() => { pending = 0; setTick((n) => n + 1); }, 500);
    });
    return () => {
      off();
      f.stop();
      clearTimeout(pending);
    };
  }, [topic, hours, epoch]);

  const go = (tp, h) => navigate(`/charts?topic=${encodeURIComponent(tp)}&hours=${h}`, { replace: true });
  const feed = state.feed;
  const drawn = feed ? feed.data()[0].length : 0;

  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('nav.charts')}</h1>
        <p class="muted">{t('charts.lead')}</p>
      </header>
      <div class="card filters">
        <label class="field">
          <span>{t('messages.topic')}</span>
          <TopicSelect id="chart-topic" value={topic} onChange={(tp) => go(tp, hours)} />
        </label>
        <div class="field">
          <span id="range-label">{t('charts.range')}</span>
          <div class="seg" role="group" aria-labelledby="range-label">
            {RANGES.map((h) => (
              <button type="button" key={h} class={`seg-btn ${h === hours ? 'on' : ''}`} aria-pressed={h === hours} onClick={() => go(topic, h)} disabled={!topic}>
                {h === 0 ? t('charts.all') : h < 24 ? t('charts.hours', { n: h }) : t('charts.days', { n: h / 24 })}
              </button>
            ))}
          </div>
        </div>
      </div>
      <ErrorNote error={state.error} />
      {!topic && <p class="empty card">{t('charts.pick')}</p>}
      {feed && (
        <div class="card">
          <LineChart feed={feed} height={320} label={topic} />
          <p class="chart-meta muted small" data-testid="chart-meta" data-rows={feed.rows}>
            {t('charts.meta', { rows: formatNumber(feed.rows), drawn: formatNumber(drawn) })}
            {state.info?.truncated && <> · {t('charts.truncated')}</>}
            {' · '}
            <span class={`dot dot-${liveStatus.value}`} /> {t(`live.${liveStatus.value}`)}
          </p>
        </div>
      )}
    </section>
  );
}
