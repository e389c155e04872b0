// Language and theme switches, on the login page and in the header.
import { LANGUAGES, lang, setLang, t } from '../i18n/index.js';
import { themeChoice, setTheme } from '../state/theme.js';
import { Icon } from '../ui/icons.jsx';

const THEMES = [
  { v: 'system', icon: 'auto' },
  { v: 'light', icon: 'sun' },
  { v: 'dark', icon: 'moon' },
];

export function Prefs() {
  const next = THEMES[(THEMES.findIndex((x) => x.v === themeChoice.value) + 1) % THEMES.length];
  const cur = THEMES.find((x) => x.v === themeChoice.value) || THEMES[0];
  return (
    <div class="prefs">
      <button type="button" class="btn btn-icon" onClick={() => setTheme(next.v)} title={t('theme.label', { name: t(`theme.${cur.v}`) })} aria-label={t('theme.label', { name: t(`theme.${cur.v}`) })} data-testid="theme-toggle">
        <Icon name={cur.icon} />
      </button>
      <label class="sr-only" for="lang-select">{t('lang.label')}</label>
      <select id="lang-select" class="lang-select" value={lang.value} onChange={(e) => setLang(e.currentTarget.value)}>
        {LANGUAGES.map((l) => (
          <option key={l.code} value={l.code}>
            {l.label}
          </option>
        ))}
      </select>
    </div>
  );
}
