// A page loaded on first use: its code is a separate file, fetched when the page is opened
// (the first page's script stays small).

import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/index.js';

export function lazyPage(load, name) {
  let cached = null;
  return function LazyPage(props) {
    const [Comp, setComp] = useState(() => cached);
    const [failed, setFailed] = useState(null);
    useEffect(() => {
      if (Comp) return;
      load()
        .then((m) => {
          cached = m[name];
          setComp(() => cached);
        })
        .catch((e) => setFailed(String(e.message || e)));
    }, []);
    if (failed) return <section class="page"><p class="note note-error">{t('err.network')} {failed}</p></section>;
    if (!Comp) return <section class="page"><p class="muted">{t('common.loading')}</p></section>;
    return <Comp {...props} />;
  };
}
