import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ErrorPage, ErrorScreen } from './ErrorPage';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

function Broken(): never {
  throw new Error('list is undefined');
}

describe('ErrorPage', () => {
  it('replaces a failed rendering by the Russian error page with the failure text', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorPage>
        <Broken />
      </ErrorPage>,
    );
    expect(screen.getByRole('heading', { name: 'Что-то сломалось' })).toBeDefined();
    expect(screen.getByText('list is undefined').tagName).toBe('PRE');
    expect(screen.getByRole('button', { name: 'Перезагрузить' })).toBeDefined();
    expect(screen.queryByRole('button', { name: 'Восстановить предыдущую версию' })).toBeNull();
  });

  it('offers the previous copy when one exists and reloads only after restoring it', () => {
    localStorage.setItem('orvenda-data-v1', 'current');
    localStorage.setItem('orvenda-data-v1-backup', '{"setlists":[]}');
    const reload = vi.fn();
    render(<ErrorScreen error="boom" reload={reload} />);
    fireEvent.click(screen.getByRole('button', { name: 'Восстановить предыдущую версию' }));
    expect(localStorage.getItem('orvenda-data-v1')).toBe('{"setlists":[]}');
    expect(reload).toHaveBeenCalledOnce();
  });

  it('does not reload when the previous copy cannot be restored', () => {
    localStorage.setItem('orvenda-data-v1-backup', '{broken');
    const reload = vi.fn();
    render(<ErrorScreen error={new Error('x')} reload={reload} />);
    fireEvent.click(screen.getByRole('button', { name: 'Восстановить предыдущую версию' }));
    expect(reload).not.toHaveBeenCalled();
  });
});
