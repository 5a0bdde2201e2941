import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { getButton, queryButton, render, settle, type Rendered, deferred } from '../testing';
import { ConversationPane, MEDIA_PER_FRAME } from './ConversationPane';
import { file } from '../records/testAttachments';
import { msg } from './testMessages';
import type { ChatMessage } from '../records';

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

describe('showing the list', () => {
  it('shows the bubbles while a link preview is still on its way; the card fills in', async () => {
    const answer = deferred();
    host = new FakeHost().on('fetch_link_preview', () => answer.promise).install();
    const url = 'https://shared.example/page';
    view = render(pane([msg({ text: url }), msg({ text: `again ${url}` })]));
    await settle();
    expect(list().dataset.revealed).toBe('true');
    expect(view.container.querySelectorAll('[data-message-id]')).toHaveLength(2);
    expect(view.container.querySelector('[data-testid=link-preview]')).toBeNull();
    const title = '<img src=x onerror=alert(1)>';
    await settle(() =>
      answer.resolve({
        url,
        title,
        description: null,
        image_url: 'http://127.0.0.1/pixel.png',
        site_name: 'Shared',
      }),
    );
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

  it('stays hidden while the messages load', async () => {
    host = new FakeHost().install();
    const loadingPane = (loading: boolean) => (
      <ConversationPane
        backupId="u1"
        conversation={null}
        messages={[msg()]}
        loading={loading}
        contacts={{}}
        isGroup={false}
        scrollTarget={null}
        deletedOnly={false}
      />
    );
    view = render(loadingPane(true));
    await settle();
    expect(list().dataset.revealed).toBe('false');
    expect(view.container.textContent).toContain('Loading messages…');
    view.rerender(loadingPane(false));
    await settle();
    expect(list().dataset.revealed).toBe('true');
  });
});

function numbered(count: number): ChatMessage[] {
  return Array.from({ length: count }, (_, i) => msg({ id: i + 1, text: `m${i + 1}` }));
}

const drawnIds = () =>
  [...view!.container.querySelectorAll('[data-message-id]')].map((e) =>
    Number(e.getAttribute('data-message-id')),
  );

const press = (text: string) => act(() => getButton(view!.container, text, 'exact').click());

const hasButton = (text: string) => queryButton(view!.container, text, 'exact') !== undefined;

describe('the drawn window', () => {
  it('draws the newest 300, and "Load earlier" adds 300 above without drawing the others anew', async () => {
    host = new FakeHost().install();
    view = render(pane(numbered(1000)));
    await settle();
    expect(drawnIds()).toHaveLength(300);
    expect(drawnIds()[0]).toBe(701);
    expect(hasButton('Load later messages')).toBe(false);
    const newest = view.container.querySelector('[data-message-id="1000"]');
    press('Load earlier messages');
    expect(drawnIds()).toHaveLength(600);
    expect(drawnIds()[0]).toBe(401);
    expect(view.container.querySelector('[data-message-id="1000"]')).toBe(newest);
    press('Load earlier messages');
    press('Load earlier messages');
    expect(drawnIds()).toHaveLength(1000);
    expect(hasButton('Load earlier messages')).toBe(false);
  });

  it('draws a bounded window around a hit 10,000 messages from the end', async () => {
    host = new FakeHost().install();
    const hitId = 10_000;
    view = render(
      <ConversationPane
        backupId="u1"
        conversation={null}
        messages={numbered(20_000)}
        contacts={{}}
        isGroup={false}
        scrollTarget={{ messageId: hitId, query: 'm10000' }}
        deletedOnly={false}
      />,
    );
    await settle();
    expect(drawnIds()).toEqual(Array.from({ length: 601 }, (_, i) => hitId - 300 + i));
    const hit = view.container.querySelector(`[data-message-id="${hitId}"]`);
    press('Load earlier messages');
    expect(drawnIds()[0]).toBe(hitId - 600);
    press('Load later messages');
    // Past the bound the earliest message gives way.
    expect(drawnIds().at(-1)).toBe(hitId + 600);
    expect(drawnIds()[0]).toBe(hitId - 599);
    expect(drawnIds()).toHaveLength(1200);
    // The hit's bubble is the same one throughout: nothing already drawn is drawn anew.
    expect(view.container.querySelector(`[data-message-id="${hitId}"]`)).toBe(hit);
  });

  // Windows of 1,200 bubbles drawn a few times over: slow in a test page on a busy machine.
  it('"Load later" from a deep hit stays bounded, and the jump draws the newest', async () => {
    host = new FakeHost().install();
    const hitId = 1_000;
    const target = { messageId: hitId, query: 'm1000' };
    const hitPane = (scrollTarget: typeof target) => (
      <ConversationPane
        backupId="u1"
        conversation={null}
        messages={numbered(3_000)}
        contacts={{}}
        isGroup={false}
        scrollTarget={scrollTarget}
        deletedOnly={false}
      />
    );
    view = render(hitPane(target));
    await settle();
    expect(hasButton('Jump to newest messages')).toBe(true);
    // 601, 901, then the bound: from there on each press drops 300 at the start, the hit too.
    for (let press_ = 0; press_ < 3; press_ += 1) press('Load later messages');
    expect(drawnIds()).toHaveLength(1200);
    expect(drawnIds()[0]).toBe(hitId + 300 + 3 * 300 - 1199);
    expect(drawnIds().at(-1)).toBe(hitId + 300 + 3 * 300);

    press('Jump to newest messages');
    expect(drawnIds()).toEqual(Array.from({ length: 300 }, (_, i) => 2_701 + i));
    expect(hasButton('Jump to newest messages')).toBe(false);
    expect(hasButton('Load later messages')).toBe(false);

    // The same hit opened again draws its own window around it once more.
    view.rerender(hitPane({ ...target }));
    await settle();
    expect(drawnIds()).toHaveLength(601);
    expect(drawnIds()[300]).toBe(hitId);
  }, 120_000);

  it('"Load earlier" past the bound from the newest drops the newest, and offers the jump back', async () => {
    host = new FakeHost().install();
    view = render(pane(numbered(3_000)));
    await settle();
    expect(hasButton('Jump to newest messages')).toBe(false);
    for (let press_ = 0; press_ < 4; press_ += 1) press('Load earlier messages');
    expect(drawnIds()).toHaveLength(1200);
    expect(drawnIds()[0]).toBe(1_501);
    expect(drawnIds().at(-1)).toBe(2_700);
    expect(hasButton('Load later messages')).toBe(true);
    press('Jump to newest messages');
    expect(drawnIds()).toHaveLength(300);
    expect(drawnIds().at(-1)).toBe(3_000);
  }, 120_000);

  it('is a stop in the tab order of its own, named for what it holds', async () => {
    host = new FakeHost().install();
    view = render(pane(numbered(3)));
    await settle();
    expect(list().tabIndex).toBe(0);
    expect(list().getAttribute('role')).toBe('region');
    expect(list().getAttribute('aria-label')).toBe('Messages');
  });

  it('"Load later" from a hit reaches the newest message, and then is gone', async () => {
    host = new FakeHost().install();
    view = render(
      <ConversationPane
        backupId="u1"
        conversation={null}
        messages={numbered(2_000)}
        contacts={{}}
        isGroup={false}
        scrollTarget={{ messageId: 1_000, query: '' }}
        deletedOnly={false}
      />,
    );
    await settle();
    let presses = 0;
    while (hasButton('Load later messages')) {
      press('Load later messages');
      presses += 1;
    }
    // 1,000 after the hit: 300 at first, then three presses; the window keeps its bound.
    expect(presses).toBe(3);
    expect(drawnIds().at(-1)).toBe(2_000);
    expect(drawnIds()[0]).toBe(801);
  });
});

describe('the newest messages first, then the rest', () => {
  const chat = {
    id: 4,
    guid: 'c4',
    display_name: 'Long',
    is_group: false,
    participants: ['+15550001111'],
    last_message_date_ms: null,
    last_message_preview: null,
    deleted_count: 0,
    has_live_messages: true,
  };
  const partPane = (
    messages: ChatMessage[],
    complete: boolean,
    scrollTarget: { messageId: number; query: string } | null = null,
    reachesNewest = true,
  ) => (
    <ConversationPane
      backupId="u1"
      conversation={chat}
      messages={messages}
      complete={complete}
      reachesNewest={reachesNewest}
      contacts={{}}
      isGroup={false}
      scrollTarget={scrollTarget}
      deletedOnly={false}
    />
  );
  const whole = numbered(3_000);
  const newest = whole.slice(-700);
  const header = () => view!.container.querySelector('[data-testid=details-header]')!.textContent;

  it('keeps what the reader loaded when the rest comes, and answers a press it had nothing for', async () => {
    host = new FakeHost().install();
    view = render(partPane(newest, false));
    await settle();
    expect(list().dataset.revealed).toBe('true');
    expect(drawnIds()[0]).toBe(2_701);
    // The figures would be those of the newest alone.
    expect(header()).toContain('Counting messages…');
    expect(header()).not.toContain('700 messages');
    press('Load earlier messages');
    press('Load earlier messages');
    expect(drawnIds()[0]).toBe(2_301);
    // Nothing earlier is in yet: the button stays, and its press waits for the rest.
    press('Load earlier messages');
    expect(drawnIds()[0]).toBe(2_301);
    const bubble = view.container.querySelector('[data-message-id="2500"]');
    view.rerender(partPane(whole, true));
    await settle();
    expect(drawnIds()[0]).toBe(2_001);
    expect(drawnIds().at(-1)).toBe(3_000);
    // The bubbles already drawn stay the same elements.
    expect(view.container.querySelector('[data-message-id="2500"]')).toBe(bubble);
    expect(header()).toContain('3000 messages');
    press('Load earlier messages');
    expect(drawnIds()[0]).toBe(1_701);
  });

  it('draws the newest 300 of the whole list when the reader loaded nothing', async () => {
    host = new FakeHost().install();
    view = render(partPane(newest, false));
    await settle();
    view.rerender(partPane(whole, true));
    await settle();
    expect(drawnIds()).toEqual(Array.from({ length: 300 }, (_, i) => 2_701 + i));
  });

  it('shows a hit beyond the newest messages once the rest has come', async () => {
    host = new FakeHost().install();
    const target = { messageId: 1_000, query: 'm1000' };
    view = render(partPane(newest, false, target));
    await settle();
    expect(list().dataset.revealed).toBe('false');
    view.rerender(partPane(whole, true, target));
    await settle();
    expect(list().dataset.revealed).toBe('true');
    expect(drawnIds()[300]).toBe(1_000);
  });

  it('draws a hit from the window around it, and keeps it drawn when the rest comes', async () => {
    host = new FakeHost().install();
    const target = { messageId: 1_000, query: 'm1000' };
    // The back end's window: 750 before the hit, the rest after it.
    const around = whole.slice(249, 1_749);
    view = render(partPane(around, false, target, false));
    await settle();
    expect(list().dataset.revealed).toBe('true');
    expect(drawnIds()).toHaveLength(601);
    expect(drawnIds()[300]).toBe(1_000);
    expect(hasButton('Load later messages')).toBe(true);
    expect(header()).toContain('Counting messages…');
    const bubble = view.container.querySelector('[data-message-id="1000"]');
    view.rerender(partPane(whole, true, target));
    await settle();
    expect(drawnIds()).toHaveLength(601);
    expect(drawnIds()[300]).toBe(1_000);
    expect(view.container.querySelector('[data-message-id="1000"]')).toBe(bubble);
  });

  it('answers a press beyond the window around a hit when the rest comes', async () => {
    host = new FakeHost().install();
    const target = { messageId: 1_000, query: 'm1000' };
    const around = whole.slice(899, 1_399);
    view = render(partPane(around, false, target, false));
    await settle();
    expect(drawnIds()[0]).toBe(900);
    expect(drawnIds().at(-1)).toBe(1_300);
    // Later: the window ends at 1,399, so the press draws 99 and the rest of it waits.
    press('Load later messages');
    expect(drawnIds().at(-1)).toBe(1_399);
    // Earlier: nothing before 900 is in yet.
    press('Load earlier messages');
    expect(drawnIds()[0]).toBe(900);
    view.rerender(partPane(whole, true, target));
    await settle();
    expect(drawnIds()[0]).toBe(600);
    expect(drawnIds().at(-1)).toBe(1_399);
    press('Load later messages');
    expect(drawnIds().at(-1)).toBe(1_699);
  });

  it('jumps from a window around a hit to the newest of the whole once it comes', async () => {
    host = new FakeHost().install();
    const target = { messageId: 1_000, query: 'm1000' };
    view = render(partPane(whole.slice(249, 1_749), false, target, false));
    await settle();
    press('Jump to newest messages');
    view.rerender(partPane(whole, true, target));
    await settle();
    expect(drawnIds()).toEqual(Array.from({ length: 300 }, (_, i) => 2_701 + i));
    expect(hasButton('Jump to newest messages')).toBe(false);
  });

  it('starts from the newest again when the list that comes is not the rest of the one drawn', async () => {
    host = new FakeHost().install();
    view = render(partPane(newest, false));
    await settle();
    press('Load earlier messages');
    // Another list (its newest message not the same): its own first window.
    view.rerender(partPane(whole.slice(0, 2_000), true));
    await settle();
    expect(drawnIds()).toEqual(Array.from({ length: 300 }, (_, i) => 1_701 + i));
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
      const column = row.querySelector(':scope > [data-testid=avatar-column]');
      if (!column) return 'none';
      return column.querySelector('img')?.alt ?? column.textContent ?? 'empty';
    });
    expect(avatars).toEqual(['Ann', '', 'none', 'Ann', 'B']);
  });
});

describe('the attachment filter', () => {
  const chat = {
    id: 3,
    guid: 'c3',
    display_name: 'Trip',
    is_group: false,
    participants: ['+15550001111'],
    last_message_date_ms: null,
    last_message_preview: null,
    deleted_count: 0,
    has_live_messages: true,
  };
  const pdf = file({ filename: 'a.pdf', mime_type: 'application/pdf' });
  const photo = file({ filename: 'b.jpg', mime_type: 'image/jpeg' });

  it('narrows the list from the header, counts in the banner, and clears', async () => {
    host = new FakeHost().install();
    const messages = [
      msg({ text: 'both', attachments: [pdf, photo] }),
      msg({ text: 'pdf only', attachments: [pdf] }),
      msg({ text: 'plain' }),
    ];
    const withChat = (conversation: typeof chat) => (
      <ConversationPane
        backupId="u1"
        conversation={conversation}
        messages={messages}
        contacts={{}}
        isGroup={false}
        scrollTarget={null}
        deletedOnly={false}
      />
    );
    view = render(withChat(chat));
    await settle();
    const press = (text: string) => act(() => getButton(view!.container, text, 'exact').click());
    const bubbles = () => view!.container.querySelectorAll('[data-message-id]').length;
    expect(bubbles()).toBe(3);
    press('1 photo');
    expect(bubbles()).toBe(1);
    expect(view.container.textContent).toContain('Showing 1 message with photos');
    press('2 other');
    expect(view.container.textContent).toContain('Showing 2 messages with other files');
    press('Show all messages');
    expect(bubbles()).toBe(3);
    // Another conversation starts unfiltered.
    press('3 attachments');
    expect(bubbles()).toBe(2);
    view.rerender(withChat({ ...chat, id: 4 }));
    expect(bubbles()).toBe(3);
    expect(view.container.textContent).not.toContain('Showing');
  });
});

const waiting = () => view!.container.querySelectorAll('[data-testid=attachment-waiting]');
// The pane puts the next few attachments in on a timer: the test runs that timer itself, one frame
// at a time, on fake timers that each test below installs first.
const fakeFrames = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
const nextFrame = () =>
  act(async () => {
    await vi.advanceTimersToNextTimerAsync();
  });

describe('attachments in the list', () => {
  it('go in a few bubbles at a time, the newest first', async () => {
    host = new FakeHost().on('attachment_picture_url', () => deferred().promise).install();
    const pictures = Array.from({ length: 10 }, (_, i) =>
      msg({
        id: 100 + i,
        attachments: [file({ filename: `p${i}.png`, mime_type: 'image/png', path: `/p/${i}.png` })],
      }),
    );
    fakeFrames();
    view = render(pane([...pictures, msg({ id: 200, text: 'plain' })]));
    await settle();
    expect(waiting()).toHaveLength(10);
    const asked = () => host!.callsOf('attachment_picture_url').map((call) => call.path);
    expect(asked()).toHaveLength(0);
    // The four newest in the first frame, then four more, then the last two.
    await nextFrame();
    expect(waiting()).toHaveLength(10 - MEDIA_PER_FRAME);
    expect(asked().sort()).toEqual(['/p/6.png', '/p/7.png', '/p/8.png', '/p/9.png']);
    await nextFrame();
    expect(waiting()).toHaveLength(2);
    await nextFrame();
    expect(waiting()).toHaveLength(0);
    expect(asked()).toHaveLength(10);
  });

  it('draw their bubbles before any picture or voice message has answered', async () => {
    const picture = deferred();
    host = new FakeHost()
      .on('attachment_picture_url', () => picture.promise)
      .on('read_attachment', () => picture.promise)
      .on('video_thumbnail', () => '')
      .install();
    fakeFrames();
    view = render(
      pane([
        msg({
          attachments: [
            file({ filename: 'a.png', mime_type: 'image/png', path: '/gate/a.png' }),
            file({ filename: 'b.mov', mime_type: 'video/quicktime', path: '/gate/b.mov' }),
            file({ filename: 'b.3gp', mime_type: 'video/3gpp', path: '/gate/b.3gp' }),
          ],
        }),
        msg({ attachments: [file({ filename: 'v.caf', path: '/gate/v.caf' })] }),
      ]),
    );
    await settle();
    expect(list().dataset.revealed).toBe('true');
    // Plain boxes first (the 3gp copy of the video left out), nothing read yet.
    expect(waiting()).toHaveLength(3);
    expect(view.container.querySelector('video, audio, img')).toBeNull();
    expect(host.callsOf('attachment_picture_url')).toHaveLength(0);
    await nextFrame();
    expect(waiting()).toHaveLength(0);
    expect(view.container.querySelectorAll('video')).toHaveLength(1);
    expect(view.container.querySelector('img')).toBeNull();
    await settle(() => picture.resolve('/_picture/00112233445566778899aabbccddeeff'));
    // The picture opens full size (read when asked for), and Escape closes it.
    await settle(() =>
      view!.container.querySelector<HTMLButtonElement>('button[title="View full size"]')!.click(),
    );
    expect(view.container.querySelector('[data-testid=image-viewer]')).not.toBeNull();
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(view.container.querySelector('[data-testid=image-viewer]')).toBeNull();
  });
});
