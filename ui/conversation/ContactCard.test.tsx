import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { render, settle, type Rendered, deferred } from '../testing';
import { ContactAvatar, ConversationAvatar } from './Avatar';
import { ContactCardDialog } from './ContactCardDialog';
import { COPIED_MS } from './CopyValueButton';
import type { ContactDetail, ConversationSummary } from '../records';

// The caches live as long as the page: every test uses backup ids of its own.
const PICTURE = 'data:image/png;base64,iVBORw0KGgo=';
const EVIL = '<img src=x onerror="window.__vlmPwned=1">';

let view: Rendered | null = null;
let host: FakeHost | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  host?.uninstall();
  host = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function card(over: Partial<ContactDetail> = {}): ContactDetail {
  return {
    id: 7,
    display_name: 'Ann Lee',
    organization: 'Harbor Works',
    job_title: 'Pilot',
    nickname: 'Annie',
    birthday: '1990-04-02',
    note: 'line one\nline two',
    phones: [{ label: 'Mobile', value: '5551234567' }],
    emails: [{ label: null, value: 'ann@example.com' }],
    addresses: [{ label: 'Home', value: '1 Quay St\nPort Town' }],
    other: [],
    ...over,
  };
}

const q = (selector: string) => document.querySelector<HTMLElement>(selector);
const text = () => view!.container.textContent ?? '';

describe('avatars', () => {
  it('ask once per contact, show the picture, and fall back to initials without one', async () => {
    host = new FakeHost()
      .on('get_contact_avatar', ({ contactId }) => (contactId === 1 ? PICTURE : null))
      .install();
    const ann = { id: 1, display_name: 'Ann Lee' };
    const bob = { id: 2, display_name: 'Bob' };
    view = render(
      <>
        <ContactAvatar backupId="av1" contact={ann} label="+15550001" />
        <ContactAvatar backupId="av1" contact={ann} label="+15550001" size={20} />
        <ContactAvatar backupId="av1" contact={bob} label="+15550002" />
        <ContactAvatar backupId="av1" contact={null} label="+1 (555) 000-0003" />
      </>,
    );
    await settle();
    const images = [...view.container.querySelectorAll('img')];
    expect(images.map((img) => [img.getAttribute('src'), img.alt])).toEqual([
      [PICTURE, 'Ann Lee'],
      [PICTURE, 'Ann Lee'],
    ]);
    expect(host.callsOf('get_contact_avatar')).toEqual([
      { udid: 'av1', contactId: 1 },
      { udid: 'av1', contactId: 2 },
    ]);
    // Bob has no picture: his initial; the handle without letters: the silhouette.
    expect(text()).toBe('B');
    expect(view.container.querySelectorAll('svg')).toHaveLength(1);
  });

  it('never show one contact’s picture for another while it loads', async () => {
    const second = deferred<string | null>();
    host = new FakeHost()
      .on('get_contact_avatar', ({ contactId }) => (contactId === 1 ? PICTURE : second.promise))
      .install();
    view = render(
      <ContactAvatar backupId="av2" contact={{ id: 1, display_name: 'Ann' }} label="" />,
    );
    await settle();
    expect(q('img')).not.toBeNull();
    view.rerender(
      <ContactAvatar backupId="av2" contact={{ id: 2, display_name: 'Cy' }} label="" />,
    );
    await settle();
    expect(q('img')).toBeNull();
    expect(text()).toBe('C');
  });

  it('draw a group as its participant count and a conversation as its first participant', async () => {
    host = new FakeHost().on('get_contact_avatar', () => PICTURE).install();
    const conversation = (over: Partial<ConversationSummary>): ConversationSummary => ({
      id: 1,
      guid: 'c',
      display_name: 'Family',
      is_group: false,
      participants: ['+15550001', '+15550002', '+15550003'],
      last_message_date_ms: null,
      last_message_preview: null,
      deleted_count: 0,
      has_live_messages: true,
      ...over,
    });
    const contacts = { '+15550001': { id: 4, display_name: 'Dee' } };
    view = render(
      <ConversationAvatar
        backupId="av3"
        conversation={conversation({ is_group: true })}
        contacts={contacts}
      />,
    );
    await settle();
    expect(text()).toBe('3');
    expect(host.callsOf('get_contact_avatar')).toEqual([]);
    view.rerender(
      <ConversationAvatar backupId="av3" conversation={conversation({})} contacts={contacts} />,
    );
    await settle();
    expect(q('img')?.getAttribute('alt')).toBe('Dee');
    expect(host.callsOf('get_contact_avatar')).toEqual([{ udid: 'av3', contactId: 4 }]);
  });
});

describe('ContactCardDialog', () => {
  it('shows the card in its sections, formatted, with copy buttons where they belong', async () => {
    const answer = deferred<ContactDetail>();
    host = new FakeHost().on('get_contact_detail', () => answer.promise).install();
    view = render(<ContactCardDialog backupId="card1" contactId={7} onClose={() => undefined} />);
    await settle();
    expect(q('[role=dialog]')?.getAttribute('aria-label')).toBe('Contact card');
    expect(text()).toContain('Loading…');
    // The first focus is on Close, so Escape and Enter work at once.
    expect(document.activeElement?.textContent).toBe('Close');

    await settle(() => answer.resolve(card()));
    expect(q('[role=dialog]')?.getAttribute('aria-label')).toBe('Contact card for Ann Lee');
    expect(host.callsOf('get_contact_detail')).toEqual([{ udid: 'card1', contactId: 7 }]);
    expect(text()).toContain('Pilot · Harbor Works');
    expect(text()).toContain('"Annie"');
    const headings = [...view.container.querySelectorAll('h3')].map((h) => h.textContent);
    expect(headings).toEqual(['Phone', 'Email', 'Address', 'Birthday', 'Note']);
    expect(text()).toContain('+1 (555) 123-4567');
    const copies = [...view.container.querySelectorAll('button[aria-label^="Copy"]')].map((b) =>
      b.getAttribute('aria-label'),
    );
    // The birthday has no copy button.
    expect(copies).toEqual(['Copy phone', 'Copy email', 'Copy address']);
  });

  it('shows markup in a card as text', async () => {
    host = new FakeHost()
      .on('get_contact_detail', () =>
        card({
          display_name: EVIL,
          note: EVIL,
          nickname: null,
          other: [{ label: EVIL, value: EVIL }],
        }),
      )
      .on('get_contact_avatar', () => null)
      .install();
    view = render(<ContactCardDialog backupId="card2" contactId={7} onClose={() => undefined} />);
    await settle();
    expect(text()).toContain(EVIL);
    expect(view.container.querySelector('img')).toBeNull();
    expect((window as { __vlmPwned?: number }).__vlmPwned).toBeUndefined();
  });

  it('keeps saying Loading… for a card that cannot be read, and asks only once', async () => {
    host = new FakeHost().fail('get_contact_detail', 'No such contact.').install();
    const onClose = vi.fn();
    view = render(<ContactCardDialog backupId="card3" contactId={9} onClose={onClose} />);
    await settle();
    expect(text()).toContain('Loading…');
    expect(text()).not.toContain('No such contact.');
    view.rerender(<ContactCardDialog backupId="card3" contactId={9} onClose={onClose} />);
    view.unmount();
    view = render(<ContactCardDialog backupId="card3" contactId={9} onClose={onClose} />);
    await settle();
    expect(host.callsOf('get_contact_detail')).toHaveLength(1);

    // Clicks inside stay; the backdrop and Escape close.
    await settle(() => q('[role=dialog]')!.click());
    expect(onClose).not.toHaveBeenCalled();
    await settle(() => (q('[role=dialog]')!.parentElement as HTMLElement).click());
    document.activeElement?.dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
    );
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('copies the shown value, reads "Copied" for a moment, and a refusal changes nothing', async () => {
    host = new FakeHost()
      .on('get_contact_detail', () => card())
      .on('get_contact_avatar', () => null)
      .install();
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    vi.useFakeTimers();
    view = render(<ContactCardDialog backupId="card4" contactId={7} onClose={() => undefined} />);
    await settle();
    const phone = () => q('button[aria-label="Copy phone"], button[aria-label="Copied"]')!;
    await settle(() => phone().click());
    expect(writeText).toHaveBeenCalledWith('+1 (555) 123-4567');
    expect([phone().title, phone().getAttribute('aria-label')]).toEqual(['Copied', 'Copied']);
    act(() => {
      vi.advanceTimersByTime(COPIED_MS - 1);
    });
    expect(phone().title).toBe('Copied');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(phone().title).toBe('Copy phone');

    writeText.mockImplementation(() => Promise.reject(new Error('denied')));
    document.execCommand = () => false;
    await settle(() => phone().click());
    expect(phone().title).toBe('Copy phone');
  });
});
