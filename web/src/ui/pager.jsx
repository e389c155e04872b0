import { t } from '../i18n/index.js';
import { formatNumber } from '../lib/format.js';

// Previous / next paging. With total unknown (null), hasMore says whether a next page exists.
export function Pager({ offset, length, total, hasMore, onChange }) {
  const known = typeof total === 'number';
  const page = Math.floor(offset / length) + 1;
  const pages = known ? Math.max(1, Math.ceil(total / length)) : null;
  const more = known ? offset + length < total : hasMore;
  return (
    <nav class="pager" aria-label={t('pager.label')}>
      <button type="button" class="btn" disabled={offset <= 0} onClick={() => onChange(Math.max(0, offset - length))}>
        ‹ {t('pager.prev')}
      </button>
      <span class="pager-info">
        {known ? t('pager.info', { page: formatNumber(page), pages: formatNumber(pages), total: formatNumber(total) }) : t('pager.page', { page: formatNumber(page) })}
      </span>
      <button type="button" class="btn" disabled={!more} onClick={() => onChange(offset + length)}>
        {t('pager.next')} ›
      </button>
    </nav>
  );
}
