// A uPlot line chart of a ChartFeed. uPlot is loaded on first use (it is not needed by the
// first page). New points redraw the chart at most once per animation frame, without
// re-rendering the component.

import { useEffect, useRef, useState } from 'preact/hooks';
import { themeChoice, systemDark } from '../state/theme.js';
import { lang, t } from '../i18n/index.js';
import { timeZoneName } from '../lib/format.js';
import { timeWindow } from '../lib/gaps.js';

const PALETTE = ['#0d9488', '#6366f1', '#e11d48', '#d97706', '#0284c7', '#65a30d', '#9333ea', '#db2777'];

let uplotModule = null;
function loadUplot() {
  if (!uplotModule) {
    uplotModule = Promise.all([import('uplot'), import('uplot/dist/uPlot.min.css')]).then(([m]) => m.default);
  }
  return uplotModule;
}

// Tick labels of the time axis in the page's language: times of day for spans under a day,
// dates beyond (uPlot hands the tick spacing in seconds).
function timeTicks(language) {
  const time = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' });
  const seconds = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  const date = new Intl.DateTimeFormat(language, { month: 'short', day: 'numeric' });
  return (u, splits, axisIdx, space, incr) => splits.map((v) => (v == null ? '' : (incr < 60 ? seconds : incr < 86400 ? time : date).format(new Date(v * 1000))));
}

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export function LineChart({ feed, height = 280, label = '' }) {
  const box = useRef(null);
  const [failed, setFailed] = useState(null);
  const [empty, setEmpty] = useState(!feed.rows);
  // Redraw with the theme's colours and the language's time format.
  const themeKey = `${themeChoice.value}|${systemDark.value}|${lang.value}`;

  useEffect(() => {
    let plot = null;
    let frame = 0;
    let stop = () => {};
    let ro = null;
    let cancelled = false;
    loadUplot()
      .then((uPlot) => {
        if (cancelled || !box.current) return;
        const make = () => {
          const fields = feed.fields || ['value'];
          const axisColor = cssVar('--muted');
          const language = lang.value === 'zh' ? 'zh-CN' : 'en';
          const full = new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'medium' });
          const number = new Intl.NumberFormat(language, { maximumFractionDigits: 6 });
          const timeLabel = t('chart.time', { zone: timeZoneName() });
          const grid = cssVar('--line');
          const opts = {
            width: Math.max(200, box.current.clientWidth),
            height,
            legend: { show: fields.length > 1 || Boolean(label) },
            cursor: { drag: { x: true, y: false } },
            // One timestamp alone gets a minute around it rather than a span of years.
            scales: { x: { time: true, range: (u) => timeWindow(u.data[0]) } },
            axes: [
              { stroke: axisColor, grid: { stroke: grid }, ticks: { stroke: grid }, values: timeTicks(language), label: timeLabel, labelSize: 20, labelFont: '12px system-ui' },
              { stroke: axisColor, grid: { stroke: grid }, ticks: { stroke: grid }, size: 56, values: (u, splits) => splits.map((v) => (v == null ? '' : number.format(v))) },
            ],
            series: [
              { label: timeLabel, value: (u, v) => (v == null ? '—' : full.format(new Date(v * 1000))) },
              ...fields.map((f, i) => ({
                label: f,
                stroke: PALETTE[i % PALETTE.length],
                width: 2,
                // A row of nulls (a silence in the readings) breaks the line.
                spanGaps: false,
                value: (u, v) => (v == null ? '—' : number.format(v)),
                // Dots while few rows are in view, so a lone value is seen.
                points: { show: (u, si, i0, i1) => i1 - i0 < 60, size: 6 },
              })),
            ],
          };
          plot = new uPlot(opts, feed.data(), box.current);
        };
        make();
        setEmpty(!feed.rows);
        let fieldsKey = (feed.fields || []).join('|');
        stop = feed.onChange(() => {
          if (frame) return;
          frame = requestAnimationFrame(() => {
            frame = 0;
            if (!plot) return;
            const key = (feed.fields || []).join('|');
            if (key !== fieldsKey) {
              fieldsKey = key;
              plot.destroy();
              make();
            } else {
              plot.setData(feed.data());
            }
            setEmpty(!feed.rows);
          });
        });
        ro = new ResizeObserver(() => {
          if (plot && box.current) plot.setSize({ width: Math.max(200, box.current.clientWidth), height });
        });
        ro.observe(box.current);
      })
      .catch((e) => setFailed(String(e)));
    return () => {
      cancelled = true;
      stop();
      if (frame) cancelAnimationFrame(frame);
      ro?.disconnect();
      plot?.destroy();
    };
  }, [feed, height, themeKey]);

  return (
    <div class="chart" aria-label={label || t('charts.chart')} role="img">
      <div ref={box} class="chart-box" style={{ minHeight: `${height}px` }} />
      {empty && <p class="chart-empty">{t('charts.noNumbers')}</p>}
      {failed && <p class="note note-error">{failed}</p>}
    </div>
  );
}
