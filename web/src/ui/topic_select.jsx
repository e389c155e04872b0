import { myTopics } from '../state/topics.js';
import { t } from '../i18n/index.js';

// A <select> of the caller's declared topics; `any` adds an "all topics" choice with value "".
export function TopicSelect({ id, value, onChange, any = false, required = false }) {
  const topics = myTopics.value;
  return (
    <select id={id} value={value} required={required} onChange={(e) => onChange(e.currentTarget.value)}>
      {any ? <option value="">{t('topics.all')}</option> : <option value="" disabled>{t('topics.choose')}</option>}
      {topics.map((tp) => (
        <option key={tp.id} value={tp.name}>
          {tp.name}
        </option>
      ))}
    </select>
  );
}
