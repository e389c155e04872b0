// A modal question: await ask({ title, body, confirm, danger }) resolves true or false; with
// `input` ({ label, type, required, autocomplete }) it resolves the text typed or null, with
// `inputs` (a list of those, each with a `name`) an object of the texts by name or null.
// One host element in the app shows the open question in a native <dialog>.

import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../i18n/index.js';

const open = signal(null);

export function ask({ title, body, confirm, danger = false, input = null, inputs = null }) {
  return new Promise((resolve) => {
    open.value = { title, body, confirm, danger, inputs: inputs || (input ? [{ ...input, name: '' }] : null), single: Boolean(input), resolve };
  });
}

export function DialogHost() {
  const ref = useRef(null);
  const formRef = useRef(null);
  const q = open.value;
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (q && !d.open) d.showModal?.();
    if (q && q.inputs) formRef.current?.querySelector('input')?.focus();
  }, [q]);
  if (!q) return null;
  const finish = (value) => {
    ref.current?.close?.();
    open.value = null;
    q.resolve(value);
  };
  const submit = (e) => {
    e.preventDefault();
    if (!q.inputs) return finish(true);
    const fields = [...formRef.current.querySelectorAll('input[data-name]')];
    if (q.single) return finish(fields[0].value);
    return finish(Object.fromEntries(fields.map((f) => [f.dataset.name, f.value])));
  };
  return (
    <dialog ref={ref} class="dialog" aria-labelledby="dialog-title" onCancel={(e) => { e.preventDefault(); finish(q.inputs ? null : false); }}>
      <form method="dialog" onSubmit={submit} ref={formRef}>
        <h2 id="dialog-title">{q.title}</h2>
        {q.body && <div class="dialog-body">{q.body}</div>}
        {(q.inputs || []).map((f) => (
          <label class="field" key={f.name}>
            <span>{f.label}</span>
            <input data-name={f.name} type={f.type || 'text'} required={f.required} minLength={f.minLength} autocomplete={f.autocomplete || 'off'} />
          </label>
        ))}
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={() => finish(q.inputs ? null : false)}>{t('common.cancel')}</button>
          <button type="submit" class={`btn ${q.danger ? 'btn-danger' : 'btn-primary'}`} data-testid="dialog-confirm">{q.confirm || t('common.ok')}</button>
        </div>
      </form>
    </dialog>
  );
}
