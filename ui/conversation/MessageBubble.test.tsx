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
});
