import { useEffect, useRef } from 'react';
import { SearchSelect } from '../../components/SearchSelect/SearchSelect';
import type { SelectOption } from '../../components/SearchSelect/filter';
import { useT } from '../../prefs/PreferencesProvider';
import { makeDefault, selectAllBindings, toggleBinding } from './selections';


/** The several-choices control of one agent's models and routes, with "Select all" and the default. */
export function AgentSelect({ agentName, options, chosen, disabled, onChange }: {
  /** The agent the picker belongs to, for its accessible names. */
  agentName: string;
  options: SelectOption[];
  chosen: string[];
  disabled: boolean;
  onChange: (list: string[]) => void;
}) {
  const t = useT();
  const allRef = useRef<HTMLInputElement>(null);
  const chosenSet = new Set(chosen);
  const all = options.length > 0 && options.every((o) => chosenSet.has(o.value));
  const some = !all && options.some((o) => chosenSet.has(o.value));
  useEffect(() => {
    if (allRef.current) allRef.current.indeterminate = some;
  });
  const labelled = options.map((o) => (o.value === chosen[0] ? { ...o, label: `${o.label} · ${t('Default model')}` } : o));
  const labelOf = (binding: string) => options.find((o) => o.value === binding)?.label ?? `${t('Unavailable selection')} · ${binding}`;

  return (
    <SearchSelect
      multiple
      className="agent-select"
      options={labelled}
      values={chosen}
      label={chosen.length > 0 ? t('Selected models / routes') : t('Not selected')}
      name={`${agentName} · ${t('Model / route')}`}
      searchPlaceholder={t('Search models or routes…')}
      emptyText={t('No matching options')}
      disabled={disabled}
      onToggle={(value) => onChange(toggleBinding(chosen, value))}
      actions={(
        <div className="agent-select__bulk">
          <span className="agent-select__total">{t('Total {count} options', { count: options.length })}</span>
          <label className="agent-select__all">
            <input ref={allRef} type="checkbox" checked={all} disabled={options.length === 0}
              onChange={(event) => onChange(event.target.checked ? selectAllBindings(chosen, options.map((o) => o.value)) : [])} />
            {t('Select all')}
          </label>
        </div>
      )}
      extra={(
        <label className="field-block agent-select__default">
          <span className="field-label">{t('Default model / route')}</span>
          <SearchSelect
            searchable={false}
            label={t('Not selected')}
            name={`${agentName} · ${t('Default model / route')}`}
            disabled={chosen.length === 0 || disabled}
            value={chosen[0] ?? null}
            options={chosen.length > 0 ? chosen.map((b) => ({ value: b, label: labelOf(b) })) : [{ value: '', label: t('Not selected') }]}
            onChange={(value) => { if (value) onChange(makeDefault(chosen, value)); }}
          />
        </label>
      )}
    />
  );
}
