import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toast } from './Toast';
import { TOAST_MS, useToast } from './useToast';

let show: (text: string, error?: boolean) => void = () => {};
function Harness() {
  const { toast, showToast } = useToast();
  show = showToast;
  return <Toast toast={toast} />;
}

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('the same text shown again stays until 3.2 s after the second showing', () => {
    render(<Harness />);
    act(() => show('Provider saved'));
    act(() => vi.advanceTimersByTime(3000));
    act(() => show('Provider saved'));
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(screen.getByRole('status')).toHaveTextContent('Provider saved');
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('an error is an alert; a later toast replaces the earlier one', () => {
    render(<Harness />);
    act(() => show('first'));
    act(() => show('broke', true));
    expect(screen.getByRole('alert')).toHaveTextContent('broke');
    expect(screen.queryByRole('status')).toBeNull();
    act(() => vi.advanceTimersByTime(TOAST_MS));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
