import { effect } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { session, isAdmin, defaultPassword } from './state/session.js';
import { route, navigate, linkClick } from './state/route.js';
import { startLive, stopLive, liveStatus, liveDropped, liveDownSince, liveEpoch } from './state/live.js';
import { refreshTopics } from './state/topics.js';
import { forgetSeeds } from './state/values.js';
import { logout, changeOwnPassword, checkDefaultPassword } from './state/account.js';
import { t } from './i18n/index.js';
import { formatNumber, formatClock } from './lib/format.js';
import { describeError } from './ui/error_note.jsx';
import { DialogHost, ask } from './ui/dialog.jsx';
import { Icon } from './ui/icons.jsx';
import { Prefs } from './pages/shell_prefs.jsx';
import { LoginPage } from './pages/login.jsx';
import { TopicsPage } from './pages/topics.jsx';
import { MessagesPage } from './pages/messages.jsx';
import { ChartsPage } from './pages/charts.jsx';
import { PublishPage } from './pages/publish.jsx';
import { ProjectsPage } from './pages/projects.jsx';
import { DashboardPage } from './pages/dashboard.jsx';
import { AdminPage } from './pages/admin.jsx';
import { lazyPage } from './ui/lazy.jsx';

// Pages loaded on demand: their code (and mqtt.js, uPlot) stays out of the first page's script.
const TreePage = lazyPage(() => import('./pages/tree.jsx'), 'TreePage');
const ClientPage = lazyPage(() => import('./pages/client.jsx'), 'ClientPage');
const BrokerPage = lazyPage(() => import('./pages/broker.jsx'), 'BrokerPage');
const SessionsPage = lazyPage(() => import('./pages/sessions.jsx'), 'SessionsPage');
const RetainedPage = lazyPage(() => import('./pages/retained.jsx'), 'RetainedPage');

// One live stream and one topic list per session.
let liveToken = null;
effect(() => {
  const s = session.value;
  const token = s?.token || null;
  if (token === liveToken) return;
  liveToken = token;
  forgetSeeds();
  if (token) {
    startLive(token);
    refreshTopics().catch(() => {});
    checkDefaultPassword();
  } else {
    stopLive();
  }
});

// The broker came back after the link was lost: what every page shares is fetched again.
effect(() => {
  if (liveEpoch.value === 0 || !session.peek()) return;
  forgetSeeds();
  refreshTopics().catch(() => {});
  checkDefaultPassword();
});

const NAV = [
  { path: '/topics', key: 'nav.topics', icon: 'topics' },
  { path: '/tree', key: 'nav.tree', icon: 'tree' },
  { path: '/messages', key: 'nav.messages', icon: 'messages' },
  { path: '/retained', key: 'nav.retained', icon: 'retained' },
  { path: '/charts', key: 'nav.charts', icon: 'chart' },
  { path: '/publish', key: 'nav.publish', icon: 'publish' },
  { path: '/client', key: 'nav.client', short: 'nav.clientShort', icon: 'plug' },
  { path: '/dashboards', key: 'nav.dashboards', short: 'nav.dashboardsShort', icon: 'dashboard' },
  { path: '/admin', key: 'nav.admin', short: 'nav.adminShort', icon: 'admin', admin: true },
];

async function changePassword() {
  const got = await ask({
    title: t('account.changeTitle'),
    body: t('account.changeBody'),
    confirm: t('common.save'),
    inputs: [
      { name: 'old', label: t('account.oldPassword'), type: 'password', required: true, autocomplete: 'current-password' },
      { name: 'new', label: t('account.newPassword'), type: 'password', required: true, autocomplete: 'new-password' },
    ],
  });
  if (!got) return;
  try {
    await changeOwnPassword(got.new, got.old);
    await ask({ title: t('account.changed'), confirm: t('common.ok') });
  } catch (e) {
    const d = describeError(e);
    await ask({ title: t('error.title'), body: d.detail ? `${d.main} ${d.detail}` : d.main, confirm: t('common.ok') });
  }
}

// The link to the broker is down: say so until the live stream is back.
function LinkBanner() {
  const since = liveDownSince.value;
  if (!since || liveStatus.value === 'open') return null;
  return (
    <div class="banner banner-warn" role="status" data-testid="link-down">
      <span class="dot dot-retrying" aria-hidden="true" />
      <span>{t('link.down', { time: formatClock(since / 1000) })}</span>
    </div>
  );
}

function Header() {
  const path = route.value.path;
  // On a phone the tabs scroll sideways: keep the current one in view.
  useEffect(() => {
    document.querySelector('.nav-link.on')?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [path]);
  return (
    <header class="topbar">
      <a class="brand" href="/topics" onClick={linkClick}>
        <span class="brand-mark" aria-hidden="true" />
        tarq
      </a>
      <nav class="nav" aria-label={t('nav.label')}>
        {NAV.filter((n) => !n.admin || isAdmin.value).map((n) => {
          const on = path === n.path || path.startsWith(`${n.path}/`) || (n.path === '/dashboards' && path.startsWith('/dashboards'));
          return (
            <a key={n.path} href={n.path} onClick={linkClick} class={`nav-link ${on ? 'on' : ''}`} aria-current={on ? 'page' : undefined} aria-label={t(n.key)}>
              <Icon name={n.icon} size={18} />
              {n.short ? (
                <>
                  <span class="nav-full">{t(n.key)}</span>
                  <span class="nav-short" aria-hidden="true">{t(n.short)}</span>
                </>
              ) : (
                <span>{t(n.key)}</span>
              )}
            </a>
          );
        })}
      </nav>
      <div class="topbar-end">
        <span class="live-pill" title={t(`live.${liveStatus.value}`)} data-testid="live-status" data-status={liveStatus.value}>
          <span class={`dot dot-${liveStatus.value}`} />
          <span class="hide-phone">{t(`live.${liveStatus.value}`)}</span>
        </span>
        <Prefs />
        <button type="button" class="btn btn-ghost user-btn" onClick={changePassword} title={t('account.changeTitle')}>
          <Icon name="key" size={18} />
          <span class="hide-phone">{session.value.username}</span>
        </button>
        <button type="button" class="btn btn-ghost btn-icon" onClick={logout} title={t('account.logout')} aria-label={t('account.logout')}>
          <Icon name="logout" size={18} />
        </button>
      </div>
    </header>
  );
}

function DefaultPasswordBanner() {
  if (!defaultPassword.value) return null;
  return (
    <div class="banner" role="alert" data-testid="default-password">
      <span>{t('account.defaultWarning')}</span>
      <button type="button" class="btn btn-sm" onClick={changePassword}>{t('account.changeNow')}</button>
    </div>
  );
}

function Page() {
  const { path } = route.value;
  const dash = /^\/dashboards\/(\d+)$/.exec(path);
  if (dash) return <DashboardPage id={dash[1]} key={dash[1]} />;
  switch (path) {
    case '/topics':
      return <TopicsPage />;
    case '/messages':
      return <MessagesPage />;
    case '/charts':
      return <ChartsPage />;
    case '/publish':
      return <PublishPage />;
    case '/dashboards':
      return <ProjectsPage />;
    case '/tree':
      return <TreePage />;
    case '/client':
      return <ClientPage />;
    case '/retained':
      return <RetainedPage />;
    case '/admin':
      return isAdmin.value ? <AdminPage /> : <NotFound />;
    case '/admin/broker':
      return isAdmin.value ? <BrokerPage /> : <NotFound />;
    case '/admin/sessions':
      return isAdmin.value ? <SessionsPage /> : <NotFound />;
    default:
      return <NotFound />;
  }
}

function NotFound() {
  return (
    <section class="page">
      <h1>{t('notFound.title')}</h1>
      <p>
        <a href="/topics" onClick={linkClick}>{t('notFound.back')}</a>
      </p>
    </section>
  );
}

export function App() {
  const s = session.value;
  const path = route.value.path;
  useEffect(() => {
    if (s && (path === '/' || path === '/login' || path === '/index.html')) navigate('/topics', { replace: true });
  }, [s, path]);
  if (!s) {
    return (
      <>
        <LoginPage />
        <DialogHost />
      </>
    );
  }
  return (
    <>
      <Header />
      <LinkBanner />
      <DefaultPasswordBanner />
      {liveDropped.value > 0 && (
        <div class="banner banner-info" role="status">
          {t('live.dropped', { n: formatNumber(liveDropped.value) })}
          <button type="button" class="btn btn-sm" onClick={() => (liveDropped.value = 0)}>{t('common.ok')}</button>
        </div>
      )}
      <main id="main">
        <Page />
      </main>
      <DialogHost />
    </>
  );
}
