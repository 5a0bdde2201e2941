import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { render, settle, type Rendered } from '../testing';
import { file } from '../records/testAttachments';
import { ConversationDetailsHeader } from './ConversationDetailsHeader';
import { headerCounts } from './headerCounts';
import { msg, reaction } from './testMessages';
import type { ConversationSummary } from '../records';

let view: Rendered | null = null;
let host: FakeHost | null = null;
beforeEach(() => {
  host = new FakeHost().on('get_contact_avatar', () => null).install();
});
afterEach(() => {
  view?.unmount();
  view = null;
  host?.uninstall();
});

const chat: ConversationSummary = {
  id: 7,
  guid: 'chat7',
  display_name: null,
  is_group: true,
  participants: ['+15550001111', 'pat@example.com'],
  last_message_date_ms: null,
  last_message_preview: null,
  deleted_count: 0,
  has_live_messages: true,
};

const mov = file({ filename: 'IMG_0002.MOV', mime_type: 'video/quicktime', path: '/b/1' });
const copy = file({ filename: 'IMG_0002.3gp', mime_type: 'video/3gpp', path: '/b/2' });

function buttons(): HTMLButtonElement[] {
  return [...view!.container.querySelectorAll('button')];
}
/** A button's own words, without the initials of an avatar inside it. */
function label(button: HTMLElement): string {
  const copy = button.cloneNode(true) as HTMLElement;
  copy.querySelectorAll('[aria-hidden=true]').forEach((hidden) => hidden.remove());
  return copy.textContent ?? '';
}
function byText(text: string): HTMLButtonElement {
  const found = buttons().find((b) => label(b) === text);
  if (!found) throw new Error(`no button "${text}" in ${view!.container.textContent}`);
  return found;
}

describe('the header counts', () => {
  it('leave tapbacks out and count a video with its 3gp copy once', () => {
    const day = Date.UTC(2024, 0, 5, 12);
    const counts = headerCounts([
      msg({ is_from_me: true, date_ms: day + 5, attachments: [mov, copy] }),
      msg({ date_ms: day, was_edited: true }),
      msg({
        date_ms: null,
        attachments: [
          file({ filename: 'a.pdf', mime_type: 'application/pdf' }),
          file({ filename: 'v.caf' }),
        ],
      }),
      reaction('m1', 'liked', { date_ms: day - 1000 }),
    ]);
    expect(counts).toEqual({
      messages: 3,
      sent: 1,
      received: 2,
      first: day,
      last: day + 5,
      edited: 1,
      attachments: 3,
      photos: 0,
      videos: 1,
      audio: 1,
      other: 1,
    });
  });
});

describe('ConversationDetailsHeader', () => {
  it('shows participants, figures and filter buttons, and collapses', async () => {
    const onOpenContact = vi.fn();
    const onFilter = vi.fn();
    const day = Date.UTC(2024, 0, 5, 12);
    view = render(
      <ConversationDetailsHeader
        backupId="u1"
        conversation={chat}
        messages={[
          msg({ date_ms: day, attachments: [mov, copy, file({ filename: 'p.jpg' })] }),
          msg({ is_from_me: true, date_ms: day }),
        ]}
        contacts={{ 'pat@example.com': { id: 12, display_name: '<b>Pat</b>' } }}
        onOpenContact={onOpenContact}
        onFilterAttachments={onFilter}
      />,
    );
    await settle();
    const text = view.container.textContent ?? '';
    expect(text).toContain('+1 (555) 000-1111');
    expect(text).toContain('2 messages, 1 sent, 1 received');
    // One date only: no dash.
    expect(text).not.toContain(' – ');
    expect(buttons().map(label)).toEqual([
      '▾',
      '<b>Pat</b>',
      '2 attachments',
      '1 photo',
      '1 video',
    ]);
    expect(text).not.toContain('AI Summary');
    act(() => byText('<b>Pat</b>').click());
    expect(onOpenContact).toHaveBeenCalledWith(12);
    expect(byText('<b>Pat</b>').title).toBe("View <b>Pat</b>'s contact card");
    act(() => byText('1 video').click());
    expect(onFilter).toHaveBeenCalledWith('videos');
    expect(byText('1 video').title).toBe('Show only the videos in this conversation');

    act(() => byText('▾').click());
    expect(buttons().map(label)).toEqual(['Conversation details: 2 messages, 2 attachments', '▸']);
    act(() => byText('▸').click());
    expect(view.container.textContent).toContain('1 sent');
  });

  it('draws the summary button it is given', () => {
    const onSummarize = vi.fn();
    view = render(
      <ConversationDetailsHeader
        backupId="u1"
        conversation={chat}
        messages={[msg({ date_ms: 0 }), msg({ date_ms: 86_400_000 * 400 })]}
        contacts={{}}
        onOpenContact={() => undefined}
        onFilterAttachments={() => undefined}
        onSummarize={onSummarize}
        summarizeTitle="Summaries need a model"
      />,
    );
    expect(view.container.textContent).toContain(' – ');
    const button = byText('AI Summary');
    expect(button.title).toBe('Summaries need a model');
    act(() => button.click());
    expect(onSummarize).toHaveBeenCalledOnce();
    act(() => byText('▾').click());
    expect(byText('AI Summary')).toBeTruthy();
  });
});
