// The administrator's pages: accounts and clients, persistent sessions, the broker's figures.
import { route, linkClick } from '../state/route.js';
import { t } from '../i18n/index.js';

const TABS = [
  { path: '/admin', key: 'admin.tabAccounts' },
  { path: '/admin/sessions', key: 'admin.tabSessions' },
  { path: '/admin/broker', key: 'admin.tabBroker' },
];

export function AdminTabs() {
  const path = route.value.path;
  return (
    <nav class="subtabs" aria-label={t('nav.admin')}>
      {TABS.map((tab) => (
        <a key={tab.path} href={tab.path} onClick={linkClick} class={`subtab ${path === tab.path ? 'on' : ''}`} aria-current={path === tab.path ? 'page' : undefined}>
          {t(tab.key)}
        </a>
      ))}
    </nav>
  );
}
