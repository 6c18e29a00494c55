import type { ReactNode } from 'react';

export interface SelectOption {
  value: string;
  label: string;
  keywords?: string[];
  group?: string;
  icon?: ReactNode;
}

/** Options whose label, keywords and group (joined by blanks) contain the trimmed query, ignoring case; order kept. */
export function filterOptions(options: SelectOption[], query: string): SelectOption[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return options;
  return options.filter((option) =>
    [option.label, ...(option.keywords ?? []), option.group ?? ''].join(' ').toLowerCase().includes(needle),
  );
}

/** Groups in the order in which they first occur among the options. */
export function groupOptions(options: SelectOption[]): Array<{ name: string; options: SelectOption[] }> {
  const groups = new Map<string, SelectOption[]>();
  for (const option of options) {
    const name = option.group ?? '';
    let list = groups.get(name);
    if (!list) groups.set(name, (list = []));
    list.push(option);
  }
  return [...groups].map(([name, list]) => ({ name, options: list }));
}
