import { fireEvent, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { Dialog } from '../Dialog';
import { renderWithPreferences } from '../../test/render';
import { Dropdown, SearchSelect } from './SearchSelect';
import type { SelectOption } from './filter';

const OPTIONS: SelectOption[] = [
  { value: 'a', label: 'Alpha', group: 'Models', keywords: ['first'] },
  { value: 'r', label: 'Route one', group: 'Routes' },
  { value: 'b', label: 'Beta', group: 'Models' },
  { value: 'c', label: 'Gamma', group: '' },
];

function Single({ onChange = vi.fn(), searchable = true }: { onChange?: (v: string) => void; searchable?: boolean }) {
  const [value, setValue] = useState<string | null>(null);
  return (
    <SearchSelect options={OPTIONS} value={value} label="Pick" searchable={searchable}
      onChange={(v) => { setValue(v); onChange(v); }} />
  );
}

const face = () => screen.getByRole('button', { name: /^Pick/ });
const search = () => screen.getByRole('textbox');
const highlighted = () => document.querySelector('.is-highlighted')?.textContent;

describe('SearchSelect', () => {
  it('filters on label, keywords and group, ignoring case; blanks match everything', () => {
    renderWithPreferences(<Single />);
    fireEvent.click(face());
    fireEvent.change(search(), { target: { value: '   ' } });
    expect(screen.getAllByRole('option')).toHaveLength(4);
    fireEvent.change(search(), { target: { value: ' FIRST ' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Alpha']);
    fireEvent.change(search(), { target: { value: 'routes' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Route one']);
    fireEvent.change(search(), { target: { value: 'zzz' } });
    expect(screen.getByText('No matching options')).toBeInTheDocument();
  });

  it('shows groups in order of first occurrence and moves the highlight in shown order, stopping at the ends', () => {
    renderWithPreferences(<Single />);
    fireEvent.click(face());
    expect(screen.getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual(['Models', 'Routes', null]);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Alpha', 'Beta', 'Route one', 'Gamma']);
    expect(highlighted()).toBe('Alpha');
    fireEvent.keyDown(search(), { key: 'ArrowDown' });
    expect(highlighted()).toBe('Beta');
    for (let i = 0; i < 5; i++) fireEvent.keyDown(search(), { key: 'ArrowDown' });
    expect(highlighted()).toBe('Gamma');
    fireEvent.keyDown(search(), { key: 'ArrowUp' });
    expect(highlighted()).toBe('Route one');
    fireEvent.change(search(), { target: { value: 'a' } });
    expect(highlighted()).toBe('Alpha');
  });

  it('Enter picks, closes and returns the focus to the face, which then shows the choice', () => {
    const onChange = vi.fn();
    renderWithPreferences(<Single onChange={onChange} />);
    fireEvent.keyDown(face(), { key: 'ArrowDown' });
    expect(search()).toHaveFocus();
    fireEvent.keyDown(search(), { key: 'ArrowDown' });
    fireEvent.keyDown(search(), { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('b');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(face()).toHaveFocus();
    expect(face()).toHaveTextContent('Beta');
    expect(face()).toHaveAccessibleName('Pick: Beta');
  });

  it('without a search field the list takes the focus and Space picks', () => {
    const onChange = vi.fn();
    renderWithPreferences(<Single onChange={onChange} searchable={false} />);
    fireEvent.click(face());
    const list = screen.getByRole('listbox');
    expect(list).toHaveFocus();
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    fireEvent.keyDown(list, { key: ' ' });
    expect(onChange).toHaveBeenCalledWith('b');
  });

  it('several choices: toggles, stays open, face counts the chosen', () => {
    const onToggle = vi.fn();
    renderWithPreferences(
      <SearchSelect multiple options={OPTIONS} values={['a', 'b', 'c']} onToggle={onToggle} label="Models"
        actions={<button type="button">Select all</button>} />,
    );
    expect(screen.getByRole('button', { name: 'Models (3)' })).toHaveTextContent('Models (3)');
    fireEvent.click(screen.getByRole('button', { name: 'Models (3)' }));
    fireEvent.click(screen.getByRole('option', { name: 'Route one' }));
    expect(onToggle).toHaveBeenCalledWith('r');
    expect(screen.getByRole('listbox')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Select all' })).toBeInTheDocument();
  });

  it('Escape in a pop-over inside a modal dialog closes only the pop-over', () => {
    const onClose = vi.fn();
    renderWithPreferences(
      <Dialog open onClose={onClose} title="Edit"><Single /></Dialog>,
    );
    fireEvent.click(face());
    fireEvent.keyDown(search(), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(face()).toHaveFocus();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('inside a <label>: a mouse pick closes the list; Escape from any control of the pop-over closes it', () => {
    const onChange = vi.fn();
    renderWithPreferences(
      <label>
        <span>Field</span>
        <Single onChange={onChange} />
      </label>,
    );
    fireEvent.click(face());
    fireEvent.click(screen.getByRole('option', { name: 'Beta' }));
    expect(onChange).toHaveBeenCalledWith('b');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(face()).toHaveFocus();

    renderWithPreferences(
      <SearchSelect multiple options={OPTIONS} values={[]} onToggle={() => {}} label="Several"
        actions={<label><input type="checkbox" />Select all</label>} />,
    );
    const several = screen.getByRole('button', { name: 'Several' });
    fireEvent.click(several);
    fireEvent.keyDown(screen.getByRole('checkbox', { name: 'Select all' }), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(several).toHaveFocus();
  });

  it('a pointer press outside closes it', () => {
    renderWithPreferences(<><Single /><p>outside</p></>);
    fireEvent.click(face());
    fireEvent.pointerDown(screen.getByText('outside'));
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('a required drop-down without a value blocks its form and focuses its face', () => {
    const onSubmit = vi.fn((e: React.FormEvent) => e.preventDefault());
    renderWithPreferences(
      <form onSubmit={onSubmit}>
        <Dropdown items={[{ value: 'x', label: 'X' }]} value={null} onChange={() => {}} required />
        <button type="submit">Go</button>
      </form>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Select option' })).toHaveFocus();
  });
});
