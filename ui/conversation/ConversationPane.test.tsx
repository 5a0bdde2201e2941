import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { render, settle, type Rendered } from '../testing/render';
import { deferred } from '../testing/rootHost';
import { ConversationPane } from './ConversationPane';
import { msg } from './testMessages';
import type { ChatMessage } from './types';

let view: Rendered | null = null;
let host: FakeHost | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  host?.uninstall();
  vi.useRealTimers();
});

function pane(messages: ChatMessage[]) {
  return (
    <ConversationPane
      backupId="u1"
      conversation={null}
      messages={messages}
      contacts={{}}
      isGroup={false}
      scrollTarget={null}
      deletedOnly={false}
    />
  );
}

const list = () => view!.container.querySelector<HTMLElement>('[data-testid=message-list]')!;

describe('the reveal gate', () => {
  it('waits for link previews, but no longer than 3 s', async () => {
    vi.useFakeTimers();
    const never = deferred();
    host = new FakeHost().on('fetch_link_preview', () => never.promise).install();
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => undefined);
    view = render(pane([msg({ text: 'look https://silent.example/' })]));
    await settle();
    expect(list().className).toContain('invisible');
    expect(debug).toHaveBeenCalledWith(
      '[reveal-gate] loading=false pendingMedia=0/0 pendingLinks=1/1',
    );
    void act(() => vi.advanceTimersByTime(2999));
    expect(list().className).toContain('invisible');
    void act(() => vi.advanceTimersByTime(1));
    expect(list().className).not.toContain('invisible');
    debug.mockRestore();
  });

  it('opens once every preview has answered; one request serves two bubbles', async () => {
    const title = '<img src=x onerror=alert(1)>';
    const answer = deferred();
    host = new FakeHost().on('fetch_link_preview', () => answer.promise).install();
    const url = 'https://shared.example/page';
    view = render(pane([msg({ text: url }), msg({ text: `again ${url}` })]));
    await settle();
    expect(list().className).toContain('invisible');
    await settle(() =>
      answer.resolve({
        url,
        title,
        description: null,
        image_url: 'http://127.0.0.1/pixel.png',
        site_name: 'Shared',
      }),
    );
    expect(list().className).not.toContain('invisible');
    expect(host.callsOf('fetch_link_preview')).toEqual([{ url }]);
    const cards = view.container.querySelectorAll('[data-testid=link-preview]');
    expect(cards).toHaveLength(2);
    expect(cards[0]?.textContent).toContain(title);
    // A loopback picture is not loaded by the web view, and the title is not markup.
    expect(view.container.querySelector('img')).toBeNull();
    // With a card, the address is not repeated in the bubble.
    expect(view.container.textContent).toContain('again');
    expect(view.container.querySelectorAll('a[href]:not([data-testid])')).toHaveLength(0);
  });
});

describe('group rows', () => {
  it('put the sender’s picture beside the first bubble of each received batch only', async () => {
    host = new FakeHost()
      .on('get_contact_avatar', ({ contactId }) =>
        contactId === 1 ? 'data:image/png;base64,iVBORw0KGgo=' : null,
      )
      .install();
    const ann = '+15550000001';
    const bob = '+15550000002';
    const messages = [
      msg({ sender: ann }),
      msg({ sender: ann }),
      msg({ is_from_me: true, sender: null }),
      msg({ sender: ann }),
      msg({ sender: bob }),
    ];
    view = render(
      <ConversationPane
        backupId="group-rows"
        conversation={null}
        messages={messages}
        contacts={{ [ann]: { id: 1, display_name: 'Ann' }, [bob]: { id: 2, display_name: 'Bob' } }}
        isGroup
        scrollTarget={null}
        deletedOnly={false}
      />,
    );
    await settle();
    const rows = [...list().querySelectorAll<HTMLElement>('[data-message-id]')];
    const avatars = rows.map((row) => {
      const column = row.firstElementChild;
      if (!column?.classList.contains('w-7')) return 'none';
      return column.querySelector('img')?.alt ?? column.textContent ?? 'empty';
    });
    expect(avatars).toEqual(['Ann', '', 'none', 'Ann', 'B']);
  });
});
