// An API failure as a person reads it: a message in the reader's language chosen by the
// answer's status, code and route, and the server's detail where it adds something (a name's
// problem, a database's message), never its fixed Chinese texts.

import { t } from '../i18n/index.js';
import { errorKey, showDetail } from '../lib/api_errors.js';

export function describeError(err) {
  if (!err) return null;
  if (err.text) return { main: err.text, detail: '' }; // a message of the app's own
  const key = errorKey(err);
  const detail = showDetail(err.data, key) ? err.data : '';
  return { main: t(key), detail, key };
}

export function ErrorNote({ error }) {
  const d = describeError(error);
  if (!d) return null;
  return (
    <p class="note note-error" role="alert" data-error={d.key}>
      <strong>{d.main}</strong>
      {d.detail && <span class="mono"> {d.detail}</span>}
    </p>
  );
}
