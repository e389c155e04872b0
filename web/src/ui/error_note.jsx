// An API failure as a person reads it: the API's own text (Chinese, as it comes), its detail,
// and a hint in the reader's language where one helps.

import { t, apiHint } from '../i18n/index.js';

export function describeError(err) {
  if (!err) return null;
  if (err.status === 0) return { main: t('error.network'), detail: err.data };
  if (err.code === -1) return { main: t('error.unexpected'), detail: err.apiMsg };
  const detail = typeof err.data === 'string' ? err.data : err.data == null ? '' : JSON.stringify(err.data);
  const hint = apiHint(err.apiMsg) || (detail && apiHint(detail)) || (err.status === 401 ? t('error.notAllowed') : '');
  return { main: err.apiMsg, detail, hint };
}

export function ErrorNote({ error }) {
  const d = describeError(error);
  if (!d) return null;
  return (
    <p class="note note-error" role="alert">
      <strong>{d.main}</strong>
      {d.detail && d.detail !== d.main && <span class="mono"> {d.detail}</span>}
      {d.hint && <span class="hint"> — {d.hint}</span>}
    </p>
  );
}
