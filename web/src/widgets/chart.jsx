import { useEffect, useState } from 'preact/hooks';
import { followTopic } from '../state/values.js';
import { liveEpoch } from '../state/live.js';
import { LineChart } from '../ui/line_chart.jsx';

export function ChartWidget({ config, height }) {
  const { field, hours } = config.options;
  const [feed, setFeed] = useState(null);
  // Read the history again when the link to the broker comes back: it fills the gap.
  const epoch = liveEpoch.value;
  useEffect(() => {
    if (!config.topic) return undefined;
    const f = followTopic(config.topic, { field, hours: Number(hours) || 24, maxPoints: 1000 });
    setFeed(f.feed);
    f.ready.catch(() => {});
    return f.stop;
  }, [config.topic, field, hours, epoch]);
  return <div class="w-chart">{feed && <LineChart feed={feed} height={height} label={config.title || config.topic} />}</div>;
}
