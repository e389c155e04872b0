import { myTopics } from '../state/topics.js';
import { t } from '../i18n/index.js';

// A <select> of the caller's declared topics. The first choice has the value "": `any` makes
// it "all topics", `emptyLabel` names it (e.g. "the widget's own topic"), else it is a
// disabled "choose a topic".
export function TopicSelect({ id, value, onChange, any = false, emptyLabel = '', required = false }) {
  const topics = myTopics.value;
  let first = <option value="" disabled>{t('topics.choose')}</option>;
  if (any) first = <option value="">{t('topics.all')}</option>;
  else if (emptyLabel) first = <option value="">{emptyLabel}</option>;
  return (
    <select id={id} value={value} required={required} onChange={(e) => onChange(e.currentTarget.value)}>
      {first}
      {topics.map((tp) => (
        <option key={tp.id} value={tp.name}>
          {tp.name}
        </option>
      ))}
    </select>
  );
}
