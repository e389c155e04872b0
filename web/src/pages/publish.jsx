import { useState } from 'preact/hooks';
import { route } from '../state/route.js';
import { publishTo } from '../state/values.js';
import { myTopics } from '../state/topics.js';
import { t } from '../i18n/index.js';
import { TopicSelect } from '../ui/topic_select.jsx';
import { describeError } from '../ui/error_note.jsx';

export function PublishPage() {
  const [topic, setTopic] = useState(route.value.query.get('topic') || '');
  const [payload, setPayload] = useState('');
  const [qos, setQos] = useState(1);
  const [retain, setRetain] = useState(false);
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState(null);

  const send = async (e) => {
    e.preventDefault();
    setBusy(true);
    try {
      const data = await publishTo(topic, payload, qos, retain);
      setAnswer({ ok: true, text: JSON.stringify({ code: 0, data }, null, 2), hint: t('publish.sent', { topic }) });
    } catch (err) {
      const d = describeError(err);
      setAnswer({ ok: false, text: JSON.stringify({ code: err.code, msg: err.apiMsg, data: err.data ?? null }, null, 2), hint: d?.detail ? `${d.main} ${d.detail}` : d?.main });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('nav.publish')}</h1>
        <p class="muted">{t('publish.lead')}</p>
      </header>
      <form class="card stack" onSubmit={send}>
        <label class="field">
          <span>{t('messages.topic')}</span>
          <TopicSelect id="pub-topic" value={topic} onChange={setTopic} required />
        </label>
        {myTopics.value.length === 0 && <p class="note">{t('publish.noTopics')}</p>}
        <label class="field">
          <span>{t('publish.payload')}</span>
          <textarea name="payload" rows={5} value={payload} onInput={(e) => setPayload(e.currentTarget.value)} class="mono" />
        </label>
        <div class="form-row">
          <fieldset class="field">
            <legend>QoS</legend>
            <div class="seg">
              {[0, 1, 2].map((q) => (
                <label key={q} class={`seg-btn ${qos === q ? 'on' : ''}`}>
                  <input type="radio" name="qos" value={q} checked={qos === q} onChange={() => setQos(q)} class="sr-only" />
                  {q}
                </label>
              ))}
            </div>
          </fieldset>
          <label class="check">
            <input type="checkbox" checked={retain} onChange={(e) => setRetain(e.currentTarget.checked)} />
            <span>{t('publish.retain')}</span>
          </label>
          <span class="spacer" />
          <button type="submit" class="btn btn-primary" disabled={busy || !topic}>
            {t('publish.send')}
          </button>
        </div>
        <p class="muted small">{t('publish.storeNote')}</p>
      </form>
      {answer && (
        <div class={`card answer ${answer.ok ? 'answer-ok' : 'answer-fail'}`} role="status" data-testid="publish-answer">
          <h2 class="card-title">{answer.hint}</h2>
          <details>
            <summary class="muted small">{t('publish.answer')}</summary>
            <pre class="mono">{answer.text}</pre>
          </details>
        </div>
      )}
    </section>
  );
}
