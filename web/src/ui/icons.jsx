// A few line icons (24×24, currentColor).

const paths = {
  topics: 'M4 6h16M4 12h16M4 18h10',
  messages: 'M4 5h16v11H8l-4 4z',
  chart: 'M4 19V5M4 19h16M7 15l4-5 3 3 5-7',
  publish: 'M4 12l16-8-6 16-3-7z',
  dashboard: 'M4 4h7v9H4zM13 4h7v5h-7zM13 11h7v9h-7zM4 15h7v5H4z',
  admin: 'M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z',
  sun: 'M12 7a5 5 0 100 10 5 5 0 000-10zM12 1v2M12 21v2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M1 12h2M21 12h2M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4',
  moon: 'M21 12.8A9 9 0 1111.2 3a7 7 0 009.8 9.8z',
  auto: 'M12 3a9 9 0 100 18zM12 3a9 9 0 010 18',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
  drag: 'M9 5h.01M15 5h.01M9 12h.01M15 12h.01M9 19h.01M15 19h.01',
  edit: 'M4 20h4L19 9l-4-4L4 16zM14 6l4 4',
  plus: 'M12 5v14M5 12h14',
  logout: 'M15 4h4v16h-4M10 8l-4 4 4 4M6 12h10',
  key: 'M14 10a4 4 0 11-1.2-2.8L21 15v3h-3v-2h-2v-2h-2',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  refresh: 'M20 11a8 8 0 10-2.3 5.7M20 4v7h-7',
  tree: 'M5 4v16M5 8h6M5 14h6M5 20h6M13 6h6v4h-6zM13 12h6v4h-6zM13 18h6',
  plug: 'M9 3v5M15 3v5M6 8h12v3a6 6 0 01-12 0zM12 17v4',
  gauge: 'M4 18a8 8 0 1116 0M12 18l4-6',
  sessions: 'M4 6h16v4H4zM4 14h16v4H4zM7 8h.01M7 16h.01',
  retained: 'M7 3h10v18l-5-4-5 4z',
};

export function Icon({ name, size = 20, label }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden={label ? undefined : 'true'} role={label ? 'img' : undefined} aria-label={label}>
      <path d={paths[name] || ''} />
    </svg>
  );
}
