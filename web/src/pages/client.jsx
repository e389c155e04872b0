// An MQTT client in the page, over the broker's WebSocket listener: connect with your own
// account, subscribe with wildcard filters, publish with QoS and retain. For trying devices
// without a desktop tool. Without a WebSocket listener the page says how to start one.

import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import mqtt from 'mqtt';
import { brokerInfo } from '../api/broker.js';
import { session } from '../state/session.js';
import { t } from '../i18n/index.js';
import { formatClock } from '../lib/format.js';
import { preview } from '../lib/payload.js';
import { PayloadView } from '../ui/payload_view.jsx';
import { describeError } from '../ui/error_note.jsx';

const KEEP = 500; // messages kept in the list

// The WebSocket address of the broker's listener, as this page reaches the host.
export function wsAddress(endpoints, loc = location) {
  if (!endpoints?.wsPort) return '';
  const scheme = endpoints.wsTLS ? 'wss' : 'ws';
  const path = endpoints.wsPath || '/mqtt';
  const host = loc.hostname.includes(':') ? `[${loc.hostname}]` : loc.hostname;
  return `${scheme}://${host}:${endpoints.wsPort}${path.startsWith('/') ? path : `/${path}`}`;
}

function NoListener() {
  return (
    <div class="card stack" data-testid="no-websocket">
      <h2 class="card-title">{t('client.noWs')}</h2>
      <p>{t('client.noWsHow')}</p>
      <pre class="mono code-block">{'{\n  "wsPort": "8083",\n  "wsPath": "/mqtt"\n}'}</pre>
      <p class="muted">{t('client.noWsCli')}</p>
    </div>
  );
}

export function ClientPage() {
  const [info, setInfo] = useState(undefined);
  const [infoError, setInfoError] = useState(null);
  const [url, setUrl] = useState('');
  const [form, setForm] = useState({ username: session.value?.username || '', password: '', clientId: `tarq-web-${Math.random().toString(16).slice(2, 10)}` });
  const [status, setStatus] = useState('off'); // off | connecting | open | closed
  const [problem, setProblem] = useState('');
  const [subs, setSubs] = useState([]);
  const [filter, setFilter] = useState({ topic: '', qos: 0 });
  const [pub, setPub] = useState({ topic: '', payload: '', qos: 0, retain: false });
  const [messages, setMessages] = useState([]);
  const [open, setOpen] = useState(null);
  const client = useRef(null);
  const seq = useRef(0);

  useEffect(() => {
    brokerInfo()
      .then((i) => {
        setInfo(i);
        setUrl(wsAddress(i?.endpoints));
      })
      .catch((e) => setInfoError(e));
    return () => client.current?.end(true);
  }, []);

  const connect = (e) => {
    e.preventDefault();
    client.current?.end(true);
    setProblem('');
    setStatus('connecting');
    const c = mqtt.connect(url, {
      username: form.username,
      password: form.password,
      clientId: form.clientId,
      clean: true,
      reconnectPeriod: 0,
      connectTimeout: 10000,
      protocolVersion: 4,
    });
    client.current = c;
    c.on('connect', () => {
      setStatus('open');
      // Subscriptions of an earlier connection are made again.
      for (const s of subs) c.subscribe(s.topic, { qos: s.qos });
    });
    c.on('message', (topic, payload, packet) => {
      const m = { n: ++seq.current, topic, payload: new Uint8Array(payload), qos: packet.qos, retain: packet.retain, at: Date.now() / 1000 };
      setMessages((list) => [m, ...list].slice(0, KEEP));
    });
    c.on('error', (err) => setProblem(String(err.message || err)));
    c.on('close', () => setStatus((s) => (s === 'open' || s === 'connecting' ? 'closed' : s)));
  };
  const disconnect = () => {
    client.current?.end(true);
    client.current = null;
    setStatus('off');
  };
  const subscribe = (e) => {
    e.preventDefault();
    const topic = filter.topic.trim();
    if (!topic || !client.current) return;
    client.current.subscribe(topic, { qos: filter.qos }, (err, granted) => {
      const g = granted?.[0];
      // A refusal comes as granted QoS 128 (mqtt.js may also hand it as an error).
      if ((g && g.qos >= 128) || (err && /subscribe|denied|refused|128/i.test(String(err.message || err)))) return setProblem(t('client.refused', { topic }));
      if (err) return setProblem(String(err.message || err));
      setSubs((list) => [...list.filter((s) => s.topic !== topic), { topic, qos: g ? g.qos : filter.qos }]);
      setFilter({ ...filter, topic: '' });
    });
  };
  const unsubscribe = (topic) => {
    client.current?.unsubscribe(topic);
    setSubs((list) => list.filter((s) => s.topic !== topic));
  };
  const publish = (e) => {
    e.preventDefault();
    if (!client.current || !pub.topic.trim()) return;
    client.current.publish(pub.topic.trim(), pub.payload, { qos: pub.qos, retain: pub.retain }, (err) => {
      if (err) setProblem(String(err.message || err));
    });
  };

  const connected = status === 'open';
  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('nav.client')}</h1>
        <p class="muted">{t('client.lead')}</p>
      </header>
      {infoError && <p class="note note-error">{describeError(infoError).main}</p>}
      {info && !info.endpoints?.wsPort && <NoListener />}
      {info && info.endpoints?.wsPort && (
        <>
          <form class="card form-row client-connect" onSubmit={connect} aria-label={t('client.connection')}>
            <label class="field grow">
              <span>{t('client.url')}</span>
              <input name="ws-url" value={url} onInput={(e) => setUrl(e.currentTarget.value)} class="mono" required />
            </label>
            <label class="field">
              <span>{t('client.clientId')}</span>
              <input name="client-id" value={form.clientId} onInput={(e) => setForm({ ...form, clientId: e.currentTarget.value })} class="mono" />
            </label>
            <label class="field">
              <span>{t('login.username')}</span>
              <input name="mqtt-username" value={form.username} onInput={(e) => setForm({ ...form, username: e.currentTarget.value })} autocomplete="username" />
            </label>
            <label class="field">
              <span>{t('login.password')}</span>
              <input name="mqtt-password" type="password" value={form.password} onInput={(e) => setForm({ ...form, password: e.currentTarget.value })} autocomplete="current-password" />
            </label>
            <div class="form-actions">
              {connected || status === 'connecting' ? (
                <button type="button" class="btn" onClick={disconnect}>{t('client.disconnect')}</button>
              ) : (
                <button type="submit" class="btn btn-primary">{t('client.connect')}</button>
              )}
              <span class="live-pill" data-testid="client-status" data-status={status}>
                <span class={`dot dot-${connected ? 'open' : status === 'connecting' ? 'connecting' : 'off'}`} /> {t(`client.status.${status}`)}
              </span>
            </div>
          </form>
          {problem && <p class="note note-error" role="alert">{problem}</p>}
          <div class="client-grid">
            <form class="card stack" onSubmit={subscribe} aria-label={t('client.subscribe')}>
              <h2 class="card-title">{t('client.subscriptions')}</h2>
              <div class="form-row">
                <label class="field grow">
                  <span>{t('client.filter')}</span>
                  <input name="sub-topic" value={filter.topic} onInput={(e) => setFilter({ ...filter, topic: e.currentTarget.value })} placeholder={`${form.username || 'user'}/#`} class="mono" />
                </label>
                <label class="field">
                  <span>QoS</span>
                  <select name="sub-qos" value={filter.qos} onChange={(e) => setFilter({ ...filter, qos: Number(e.currentTarget.value) })}>
                    {[0, 1, 2].map((q) => <option key={q} value={q}>{q}</option>)}
                  </select>
                </label>
                <button type="submit" class="btn btn-primary" disabled={!connected}>{t('client.subscribe')}</button>
              </div>
              <ul class="chips">
                {subs.map((s) => (
                  <li key={s.topic} class="chip" data-sub={s.topic}>
                    <span class="mono">{s.topic}</span> <span class="muted small">QoS {s.qos}</span>
                    <button type="button" class="btn btn-ghost btn-sm" onClick={() => unsubscribe(s.topic)} aria-label={`${t('client.unsubscribe')}: ${s.topic}`}>×</button>
                  </li>
                ))}
              </ul>
            </form>
            <form class="card stack" onSubmit={publish} aria-label={t('nav.publish')}>
              <h2 class="card-title">{t('nav.publish')}</h2>
              <label class="field">
                <span>{t('messages.topic')}</span>
                <input name="pub-topic" value={pub.topic} onInput={(e) => setPub({ ...pub, topic: e.currentTarget.value })} class="mono" required />
              </label>
              <label class="field">
                <span>{t('publish.payload')}</span>
                <textarea name="pub-payload" rows={3} value={pub.payload} onInput={(e) => setPub({ ...pub, payload: e.currentTarget.value })} class="mono" />
              </label>
              <div class="form-row">
                <label class="field">
                  <span>QoS</span>
                  <select name="pub-qos" value={pub.qos} onChange={(e) => setPub({ ...pub, qos: Number(e.currentTarget.value) })}>
                    {[0, 1, 2].map((q) => <option key={q} value={q}>{q}</option>)}
                  </select>
                </label>
                <label class="check">
                  <input type="checkbox" name="pub-retain" checked={pub.retain} onChange={(e) => setPub({ ...pub, retain: e.currentTarget.checked })} />
                  <span>{t('publish.retain')}</span>
                </label>
                <span class="spacer" />
                <button type="submit" class="btn btn-primary" disabled={!connected}>{t('publish.send')}</button>
              </div>
            </form>
          </div>
          <div class="card card-flush">
            <div class="card-head pad">
              <h2 class="card-title">{t('client.received', { n: messages.length })}</h2>
              <button type="button" class="btn btn-sm" onClick={() => setMessages([])} disabled={!messages.length}>{t('client.clear')}</button>
            </div>
            <div class="table-wrap">
              <table class="table client-messages">
                <thead>
                  <tr>
                    <th scope="col">{t('messages.time')}</th>
                    <th scope="col">{t('messages.topic')}</th>
                    <th scope="col">{t('messages.payload')}</th>
                    <th scope="col" class="num">QoS</th>
                  </tr>
                </thead>
                <tbody>
                  {messages.map((m) => (
                    <Fragment key={m.n}>
                      <tr data-received={m.topic}>
                        <td class="nowrap" data-label={t('messages.time')}>{formatClock(m.at)}</td>
                        <td class="topic-name" data-label={t('messages.topic')}>{m.topic}</td>
                        <td class="payload-cell" data-label={t('messages.payload')}>
                          <button type="button" class="linkish" onClick={() => setOpen(open === m.n ? null : m.n)} aria-expanded={open === m.n}>
                            <code class="mono">{preview(m.payload, 64)}</code>
                          </button>
                          {m.retain && <span class="badge">{t('tree.retained')}</span>}
                        </td>
                        <td class="num" data-label="QoS">{m.qos}</td>
                      </tr>
                      {open === m.n && (
                        <tr class="detail">
                          <td colSpan={4}><PayloadView payload={m.payload} /></td>
                        </tr>
                      )}
                    </Fragment>
                  ))}
                </tbody>
              </table>
            </div>
            {messages.length === 0 && <p class="empty">{connected ? t('client.none') : t('client.connectFirst')}</p>}
          </div>
        </>
      )}
    </section>
  );
}
