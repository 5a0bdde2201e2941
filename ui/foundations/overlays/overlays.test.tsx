import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../../testing';
import { BusyOverlay } from './BusyOverlay';
import { busyState, closeBusy, showBusy, showBusyDone } from './busyState';
import { SpinnerOverlay } from './SpinnerOverlay';

afterEach(() => closeBusy());

describe('busyState', () => {
  it('moves from busy to done to closed', () => {
    expect(busyState()).toBeNull();
    showBusy('Verifying archive…');
    expect(busyState()).toEqual({ label: 'Verifying archive…', doneText: null });
    showBusyDone('Archive verified.');
    expect(busyState()).toEqual({ label: 'Verifying archive…', doneText: 'Archive verified.' });
    closeBusy();
    expect(busyState()).toBeNull();
    showBusyDone('Done without a label.');
    expect(busyState()).toEqual({ label: '', doneText: 'Done without a label.' });
  });
});

describe('BusyOverlay', () => {
  it('shows the label while busy, then the done text with a focused OK that closes it', async () => {
    const view = render(<BusyOverlay />);
    expect(view.container.innerHTML).toBe('');

    await settle(() => showBusy('Deleting archive…'));
    const dialog = view.container.querySelector('[role="alertdialog"]');
    expect(dialog?.getAttribute('aria-label')).toBe('Deleting archive…');
    expect(dialog?.getAttribute('aria-modal')).toBe('true');
    expect(view.container.querySelector('button')).toBeNull();

    await settle(() => showBusyDone('Archive deleted.'));
    expect(dialog?.getAttribute('aria-label')).toBe('Archive deleted.');
    expect(view.container.textContent).toContain('✓');
    const ok = view.container.querySelector('button');
    expect(ok?.textContent).toBe('OK');
    expect(document.activeElement).toBe(ok);

    await settle(() => ok?.click());
    expect(busyState()).toBeNull();
    expect(view.container.innerHTML).toBe('');
    view.unmount();
  });
});

describe('SpinnerOverlay', () => {
  it('offers Cancel only with a cancel action', async () => {
    const onCancel = vi.fn();
    const view = render(<SpinnerOverlay message="Loading messages…" />);
    const overlay = view.container.querySelector('[role="alertdialog"]');
    expect(overlay?.getAttribute('aria-busy')).toBe('true');
    expect(overlay?.getAttribute('aria-label')).toBe('Loading messages…');
    expect(view.container.querySelector('button')).toBeNull();

    view.rerender(<SpinnerOverlay message="Loading messages…" onCancel={onCancel} />);
    const cancel = view.container.querySelector('button');
    expect(cancel?.textContent).toBe('Cancel');
    expect(cancel?.title).toBe(
      'Dismiss this and keep working. The operation finishes in the background',
    );
    await settle(() => cancel?.click());
    expect(onCancel).toHaveBeenCalledTimes(1);
    view.unmount();
  });
});
