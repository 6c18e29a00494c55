import { Check, ChevronDown, Search } from 'lucide-react';
import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { useT } from '../../prefs/PreferencesProvider';
import { filterOptions, groupOptions, type SelectOption } from './filter';
import './SearchSelect.css';

interface CommonProps {
  options: SelectOption[];
  /** Face text when nothing is chosen, and the accessible name. */
  label: string;
  /**
   * What the control is about, when the label alone does not say it (which
   * agent a picker belongs to); the face's accessible name is this, then the
   * face's text, so the chosen value is announced too.
   */
  name?: string;
  searchPlaceholder?: string;
  emptyText?: string;
  disabled?: boolean;
  searchable?: boolean;
  required?: boolean;
  className?: string;
  id?: string;
}

interface SingleProps extends CommonProps {
  multiple?: false;
  value: string | null;
  onChange: (value: string) => void;
}

interface MultipleProps extends CommonProps {
  multiple: true;
  values: string[];
  onToggle: (value: string) => void;
  /** Bulk actions shown above the options. */
  actions?: ReactNode;
  /** Further controls between the bulk actions and the options. */
  extra?: ReactNode;
}

export type SearchSelectProps = SingleProps | MultipleProps;

export function SearchSelect(props: SearchSelectProps) {
  const t = useT();
  const { options, label, disabled = false, searchable = true, required = false } = props;
  const searchPlaceholder = props.searchPlaceholder ?? t('Search options…');
  const emptyText = props.emptyText ?? t('No matching options');
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);
  const faceRef = useRef<HTMLButtonElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const listId = useId();

  const chosen = props.multiple ? props.values : props.value === null ? [] : [props.value];
  const groups = useMemo(() => groupOptions(filterOptions(options, query)), [options, query]);
  // The options as shown (grouped); the highlight moves within this list.
  const filtered = useMemo(() => groups.flatMap((g) => g.options), [groups]);

  const selectedOption = !props.multiple ? options.find((o) => o.value === props.value) : undefined;

  function openPopover() {
    setQuery('');
    setHighlight(0);
    setOpen(true);
  }

  function close(returnFocus: boolean) {
    setOpen(false);
    if (returnFocus) faceRef.current?.focus();
  }

  // The pop-over is placed against the window, so that no scrolling parent
  // (a dialog's body) clips it; it opens upwards when there is more room there.
  const [placement, setPlacement] = useState<CSSProperties>({});
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const face = faceRef.current?.getBoundingClientRect();
      if (!face) return;
      const below = window.innerHeight - face.bottom;
      const up = below < 280 && face.top > below;
      const maxWidth = Math.max(face.width, Math.min(360, window.innerWidth - 16));
      // Near the right edge the pop-over grows leftwards from the face's right edge, so it never leaves the window.
      const fromRight = face.left + maxWidth > window.innerWidth - 8;
      setPlacement({
        position: 'fixed',
        ...(fromRight
          ? { left: 'auto', right: Math.max(8, window.innerWidth - face.right) }
          : { left: Math.max(8, face.left), right: 'auto' }),
        minWidth: face.width,
        maxWidth,
        ...(up ? { top: 'auto', bottom: window.innerHeight - face.top + 4 } : { top: face.bottom + 4, bottom: 'auto' }),
        maxHeight: Math.max(160, (up ? face.top : below) - 16),
      });
    };
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    (searchable ? searchRef.current : listRef.current)?.focus();
    const onPointer = (event: PointerEvent) => {
      if (!rootRef.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer, true);
    return () => document.removeEventListener('pointerdown', onPointer, true);
  }, [open, searchable]);

  useEffect(() => {
    if (!open) return;
    const item = listRef.current?.querySelector<HTMLElement>(`[data-index="${highlight}"]`);
    item?.scrollIntoView?.({ block: 'nearest' });
  }, [open, highlight]);

  function pick(option: SelectOption) {
    if (props.multiple) {
      props.onToggle(option.value);
    } else {
      props.onChange(option.value);
      close(true);
    }
  }

  function onFaceKey(event: KeyboardEvent) {
    if (!open && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      openPopover();
    }
  }

  function onPopoverKey(event: KeyboardEvent, fromList: boolean) {
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        setHighlight((h) => Math.min(h + 1, Math.max(filtered.length - 1, 0)));
        break;
      case 'ArrowUp':
        event.preventDefault();
        setHighlight((h) => Math.max(h - 1, 0));
        break;
      case 'Enter':
        event.preventDefault();
        if (filtered[highlight]) pick(filtered[highlight]);
        break;
      case ' ':
        if (fromList) {
          event.preventDefault();
          if (filtered[highlight]) pick(filtered[highlight]);
        }
        break;
    }
  }

  // Escape from any control in the pop-over (the search field, the list, a
  // bulk action, an extra drop-down) closes only the pop-over, not a dialog
  // around it. An extra drop-down that is open takes its own Escape first.
  function onPopoverEscape(event: KeyboardEvent) {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close(true);
  }

  // A click inside the pop-over must not reach a <label> around the control:
  // the label would click the face again and reopen the list at once. A
  // label inside the pop-over (a bulk action's check box) keeps working.
  function onPopoverClick(event: MouseEvent) {
    const label = (event.target as Element).closest('label');
    if (label?.contains(event.currentTarget)) event.preventDefault();
  }

  // The count of several choices stands apart from the label, so that a
  // narrow face shortens the label and never hides the count.
  const faceText = props.multiple ? label : selectedOption?.label ?? label;
  const shown = props.multiple && chosen.length > 0 ? `${faceText} (${chosen.length})` : faceText;
  // Named by what it is and what it shows: "Routing method: Load balancing".
  const faceName = props.name ? `${props.name}: ${shown}` : props.multiple || !selectedOption ? shown : `${label}: ${shown}`;

  let index = -1;
  return (
    <div
      ref={rootRef}
      className={`search-select${open ? ' is-open' : ''}${props.className ? ` ${props.className}` : ''}`}
      onBlur={(event) => {
        if (open && !rootRef.current?.contains(event.relatedTarget as Node | null) && event.relatedTarget !== null) setOpen(false);
      }}
    >
      <button
        ref={faceRef}
        id={props.id}
        type="button"
        className={`search-select__face${selectedOption || chosen.length ? '' : ' is-placeholder'}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={faceName}
        aria-controls={open ? listId : undefined}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openPopover())}
        onKeyDown={onFaceKey}
      >
        {!props.multiple && selectedOption?.icon ? <span className="search-select__icon">{selectedOption.icon}</span> : null}
        <span className="search-select__text">{faceText}</span>
        {props.multiple && chosen.length > 0 ? <span className="search-select__count">{` (${chosen.length})`}</span> : null}
        <ChevronDown size={15} className="search-select__chevron" aria-hidden />
      </button>
      {required ? (
        <input
          className="search-select__required"
          tabIndex={-1}
          aria-hidden
          required
          value={chosen.length ? chosen.join(',') : ''}
          onChange={() => {}}
          onInvalid={(event) => {
            event.preventDefault();
            faceRef.current?.focus();
          }}
        />
      ) : null}
      {open ? (
        <div className="search-select__popover" role="presentation" style={placement} onKeyDown={onPopoverEscape} onClick={onPopoverClick}>
          {searchable ? (
            <div className="search-select__search">
              <Search size={14} aria-hidden />
              <input
                ref={searchRef}
                type="text"
                value={query}
                placeholder={searchPlaceholder}
                aria-label={searchPlaceholder}
                aria-controls={listId}
                aria-activedescendant={filtered[highlight] ? `${listId}-${highlight}` : undefined}
                onChange={(event) => {
                  setQuery(event.target.value);
                  setHighlight(0);
                }}
                onKeyDown={(event) => onPopoverKey(event, false)}
              />
            </div>
          ) : null}
          {props.multiple && props.actions ? <div className="search-select__actions">{props.actions}</div> : null}
          {props.multiple && props.extra ? <div className="search-select__extra">{props.extra}</div> : null}
          <div
            ref={listRef}
            id={listId}
            role="listbox"
            aria-label={props.name ?? label}
            aria-multiselectable={props.multiple || undefined}
            tabIndex={0}
            className="search-select__list"
            onKeyDown={(event) => onPopoverKey(event, true)}
          >
            {filtered.length === 0 ? <div className="search-select__empty">{emptyText}</div> : null}
            {groups.map((group) => (
              <div key={group.name || '\u0000'} role="group" aria-label={group.name || undefined}>
                {group.name ? <div className="search-select__group">{group.name}</div> : null}
                {group.options.map((option) => {
                  index += 1;
                  const i = index;
                  const isChosen = chosen.includes(option.value);
                  return (
                    <div
                      key={option.value}
                      id={`${listId}-${i}`}
                      data-index={i}
                      role="option"
                      aria-selected={isChosen}
                      className={`search-select__option${i === highlight ? ' is-highlighted' : ''}${isChosen ? ' is-chosen' : ''}`}
                      onPointerMove={() => setHighlight(i)}
                      onMouseDown={(event) => event.preventDefault()}
                      onClick={() => pick(option)}
                    >
                      {props.multiple ? (
                        <span className={`search-select__box${isChosen ? ' is-checked' : ''}`} aria-hidden>
                          {isChosen ? <Check size={11} strokeWidth={3} /> : null}
                        </span>
                      ) : null}
                      {option.icon ? <span className="search-select__icon">{option.icon}</span> : null}
                      <span className="search-select__label">{option.label}</span>
                      {!props.multiple && isChosen ? <Check size={14} className="search-select__check" aria-hidden /> : null}
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
        </div>
      ) : null}
    </div>
  );
}

/** The drop-down form: value and label pairs, single choice. */
export function Dropdown(props: {
  items: Array<{ value: string; label: string; icon?: ReactNode }>;
  value: string | null;
  onChange: (value: string) => void;
  label?: string;
  searchable?: boolean;
  required?: boolean;
  disabled?: boolean;
  id?: string;
  className?: string;
}) {
  const t = useT();
  return (
    <SearchSelect
      id={props.id}
      className={props.className}
      options={props.items.map((item) => ({ value: item.value, label: item.label, icon: item.icon, group: '' }))}
      value={props.value}
      onChange={props.onChange}
      label={props.label ?? t('Select option')}
      searchPlaceholder={t('Search options…')}
      emptyText={t('No matching options')}
      searchable={props.searchable ?? true}
      required={props.required}
      disabled={props.disabled}
    />
  );
}
