import { describe, expect, it } from 'vitest';
import { render } from '../testing';
import { MessageBubble } from './MessageBubble';
import { msg } from './testMessages';
import type { ChatMessage, Contacts } from '../records';

const contacts: Contacts = {
  '+15550001': { id: 1, display_name: 'Ann' },
  '+15550002': { id: 2, display_name: 'Bob' },
};

function byTestId(view: { container: HTMLElement }, id: string): HTMLElement {
  const found = view.container.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  if (!found) throw new Error(`no ${id}`);
  return found;
}

function shown(message: ChatMessage) {
  return render(
    <MessageBubble
      backupId="b"
      message={message}
      contacts={contacts}
      isGroup
      showSenderName
      isFirstInBatch
      isLastInBatch
      reactions={[]}
      highlightQuery={null}
    />,
  );
}

describe('MessageBubble direction', () => {
  it("the text and the sender's name take the direction of their own letters", () => {
    const view = shown(msg({ text: '\u05e9\u05dc\u05d5\u05dd 2024', sender: '+15550003' }));
    expect(byTestId(view, 'message-text').getAttribute('dir')).toBe('auto');
    const label = [...view.container.querySelectorAll('div[dir=auto]')].find(
      (element) => element.textContent === '+15550003',
    );
    expect(label).toBeDefined();
    view.unmount();
  });

  it('a message of digits alone is a bubble of text', () => {
    for (const text of ['2024', '10', '#1']) {
      const view = shown(msg({ text, sender: '+15550001' }));
      expect(byTestId(view, 'message-text').textContent).toBe(text);
      view.unmount();
    }
  });
});

describe('MessageBubble for what is not a text', () => {
  it('shows a group event as a centred line, not a bubble', () => {
    const view = shown(
      msg({
        text: null,
        sender: '+15550001',
        event: { kind: 'added', member: '+15550002', title: null },
      }),
    );
    const line = byTestId(view, 'group-event');
    expect(line.textContent).toBe('Ann added Bob');
    // The names are set apart from our words, so a Hebrew one cannot reorder the sentence.
    expect([...line.querySelectorAll('bdi')].map((name) => name.textContent)).toEqual([
      'Ann',
      'Bob',
    ]);
    expect(view.container.querySelector('[data-testid=message-text]')).toBeNull();
    expect(view.container.querySelector('[data-testid=app-message]')).toBeNull();
    view.unmount();

    const renamed = shown(
      msg({
        text: null,
        is_from_me: true,
        event: { kind: 'renamed', member: null, title: 'Hackers' },
      }),
    );
    expect(byTestId(renamed, 'group-event').textContent).toBe(
      'You named the conversation \u201cHackers\u201d',
    );
    expect(byTestId(renamed, 'group-event').querySelector('bdi')?.textContent).toBe('Hackers');
    renamed.unmount();
  });

  it('names the app of an app message and shows its caption', () => {
    const view = shown(
      msg({
        text: null,
        sender: '+15550001',
        app: {
          bundle_id: 'com.example.Chess.MessagesExtension',
          name: 'Chess',
          caption: 'Your move',
        },
      }),
    );
    const app = byTestId(view, 'app-message');
    expect(app.textContent).toBe('ChessYour move');
    expect(view.container.textContent).not.toContain('\ufffc');
    view.unmount();
  });

  it.each([
    ['location_started', '+15550001', 'Ann started sharing location'],
    ['location_stopped', null, 'You stopped sharing location'],
    ['audio_kept', '+15550002', 'Bob kept an audio message'],
    ['shareplay', '+15550001', 'Ann started SharePlay'],
  ] as const)('draws a %s row as a centred line', (kind, sender, line) => {
    const view = shown(
      msg({
        text: null,
        sender,
        is_from_me: sender === null,
        event: { kind, member: null, title: null },
      }),
    );
    expect(byTestId(view, 'group-event').textContent).toBe(line);
    expect(view.container.textContent).not.toContain('removed');
    view.unmount();
  });

  it('shows an app message subcaption under its caption', () => {
    const view = shown(
      msg({
        text: null,
        app: { bundle_id: 'x', name: 'Photos', caption: 'Home', subcaption: '37 Photos' },
      }),
    );
    expect(byTestId(view, 'app-message').textContent).toBe('PhotosHome37 Photos');
    view.unmount();
  });
});

describe('MessageBubble for unsent parts and Send Later', () => {
  it('writes a partial unsend beside the parts that remain, and not as an edit', () => {
    const mine = shown(
      msg({ text: 'what remains', is_from_me: true, partly_unsent: true, was_edited: false }),
    );
    expect(mine.container.textContent).toContain('what remains');
    expect(byTestId(mine, 'unsent-part').textContent).toBe('You unsent a message');
    expect(mine.container.textContent).not.toContain('Edited');
    mine.unmount();

    const theirs = shown(msg({ text: 'still here', sender: '+15550001', partly_unsent: true }));
    expect(byTestId(theirs, 'unsent-part').textContent).toBe('Ann unsent a message');
    theirs.unmount();
  });

  it('marks a message that waits to be sent with its send time', () => {
    const when = Date.UTC(2026, 2, 8, 9, 0);
    const view = shown(
      msg({ text: 'see you there', is_from_me: true, is_scheduled: true, date_ms: when }),
    );
    const note = byTestId(view, 'scheduled').textContent ?? '';
    expect(note.startsWith('Scheduled for ')).toBe(true);
    expect(note).toContain('2026');
    expect(view.container.textContent).toContain('see you there');
    view.unmount();

    const sent = shown(msg({ text: 'sent already', is_from_me: true }));
    expect(sent.container.querySelector('[data-testid="scheduled"]')).toBeNull();
    sent.unmount();
  });
});
