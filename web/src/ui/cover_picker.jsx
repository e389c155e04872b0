// A dashboard's cover: one of a few colours or a small picture.

import { t } from '../i18n/index.js';
import { coverStyle, pictureToCover } from '../lib/cover.js';

export const COVER_COLOURS = ['#0f766e', '#4f46e5', '#be123c', '#b45309', '#0369a1', '#4d7c0f', '#7e22ce', '#334155'];

export function CoverPicker({ value, onChange }) {
  const pick = async (e) => {
    const f = e.currentTarget.files?.[0];
    if (f) onChange(await pictureToCover(f));
  };
  return (
    <fieldset class="field">
      <legend>{t('projects.cover')}</legend>
      <div class="swatches">
        {COVER_COLOURS.map((c) => (
          <button type="button" key={c} class={`swatch ${value === c ? 'on' : ''}`} style={{ background: c }} aria-label={c} aria-pressed={value === c} onClick={() => onChange(c)} />
        ))}
        <label class="btn btn-sm">
          {t('projects.picture')}
          <input type="file" accept="image/*" class="sr-only" onChange={pick} />
        </label>
        {value?.startsWith('data:') && <span class="swatch on" style={coverStyle(value)} aria-label={t('projects.picture')} />}
      </div>
    </fieldset>
  );
}
