// A modal question: await ask({ title, body, confirm, danger }) resolves true or false.
// One host element in the app shows the open question in a native <dialog>.

import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../i18n/index.js';

const open = signal(null);

export function ask({ title, body, confirm, danger = false, input = null }) {
  return new Promise((resolve) => {
    open.value = { title, body, confirm, danger, input, resolve };
  });
}

export function DialogHost() {
  const ref = useRef(null);
  const inputRef = useRef(null);
  const q = open.value;
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (q && !d.open) d.showModal?.();
    if (q && q.input) inputRef.current?.focus();
  }, [q]);
  if (!q) return null;
  const finish = (value) => {
    ref.current?.close?.();
    open.value = null;
    q.resolve(value);
  };
  const submit = (e) => {
    e.preventDefault();
    finish(q.input ? inputRef.current.value : true);
  };
  return (
    <dialog ref={ref} class="dialog" aria-labelledby="dialog-title" onCancel={(e) => { e.preventDefault(); finish(q.input ? null : false); }}>
      <form method="dialog" onSubmit={submit}>
        <h2 id="dialog-title">{q.title}</h2>
        {q.body && <div class="dialog-body">{q.body}</div>}
        {q.input && (
          <label class="field">
            <span>{q.input.label}</span>
            <input ref={inputRef} type={q.input.type || 'text'} required={q.input.required} minLength={q.input.minLength} autocomplete={q.input.autocomplete || 'off'} />
          </label>
        )}
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={() => finish(q.input ? null : false)}>{t('common.cancel')}</button>
          <button type="submit" class={`btn ${q.danger ? 'btn-danger' : 'btn-primary'}`} data-testid="dialog-confirm">{q.confirm || t('common.ok')}</button>
        </div>
      </form>
    </dialog>
  );
}
