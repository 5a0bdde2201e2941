import { describe, expect, it } from 'vitest';
import { render } from '../testing';
import {
  attachmentSpokenText,
  messageAccessibleName,
  messageTimeText,
  reactionWords,
  saveButtonName,
  type ChatMessage,
  type Contacts,
  type MessageAttachment,
} from '../records';
import { MessageBubble } from './MessageBubble';
import { msg } from './testMessages';

const contacts: Contacts = { '+15550001': { id: 1, display_name: 'Ann Lee' } };
const AT = Date.UTC(2025, 2, 1, 12, 1);
const WHEN = messageTimeText(AT);
const photo: MessageAttachment = {
  filename: '~/Library/SMS/Attachments/0a/00/IMG_0001.JPG',
  mime_type: 'image/jpeg',
  path: 'Library/SMS/Attachments/0a/00/IMG_0001.JPG',
  total_bytes: 1000,
};
const voice: MessageAttachment = {
  filename: 'Audio Message.caf',
  mime_type: 'audio/x-caf',
  path: 'a/Audio Message.caf',
  total_bytes: 1000,
};

describe('what a screen reader says for a message', () => {
  const received = { sender: '+15550001', date_ms: AT };
  const rows: [string, Partial<ChatMessage>, string[], string][] = [
    ['a received text', { ...received, text: 'see you' }, [], `Ann Lee, ${WHEN}: see you`],
    [
      'a sent text',
      { is_from_me: true, date_ms: AT, text: 'on my way' },
      [],
      `You, ${WHEN}: on my way`,
    ],
    [
      'an unknown sender',
      { sender: '+15550009', date_ms: AT, text: 'hi' },
      [],
      `+15550009, ${WHEN}: hi`,
    ],
    ['no date', { sender: '+15550001', text: 'hi' }, [], 'Ann Lee: hi'],
    [
      'a photo without text',
      { ...received, text: '\ufffc', attachments: [photo] },
      [],
      `Ann Lee, ${WHEN}: photo IMG_0001.JPG`,
    ],
    [
      'an edited text',
      { ...received, text: 'fixed', was_edited: true },
      [],
      `Ann Lee, ${WHEN}: fixed; edited`,
    ],
    [
      'an unsent one',
      { ...received, text: null, was_removed: true, was_edited: true },
      [],
      `Ann Lee, ${WHEN}: unsent`,
    ],
    [
      'one deleted on the phone',
      { ...received, text: 'gone', is_deleted: true },
      [],
      `Ann Lee, ${WHEN}: gone; deleted on iPhone, kept in this archive`,
    ],
    [
      'a group event',
      { ...received, text: null, event: { kind: 'added', member: null, title: null } },
      [],
      `Ann Lee, ${WHEN}: Ann Lee added someone`,
    ],
    [
      'reactions',
      { is_from_me: true, date_ms: AT, text: 'news' },
      ['Loved by Ann Lee', 'Liked by you'],
      `You, ${WHEN}: news; Loved by Ann Lee; Liked by you`,
    ],
  ];
  it.each(rows)('%s', (_, over, reactions, expected) => {
    const message = msg(over);
    const attachments = message.attachments.map(attachmentSpokenText);
    expect(messageAccessibleName(message, contacts, { attachments, reactions })).toBe(expected);
  });

  it('says reactions as words, with who gave them', () => {
    const by = (
      kind: string,
      over: { is_from_me?: boolean; sender?: string | null; emoji?: string },
    ) =>
      reactionWords(
        {
          reaction: { kind, emoji: over.emoji ?? null },
          is_from_me: over.is_from_me ?? false,
          sender: over.sender ?? null,
        },
        contacts,
      );
    expect(by('loved', { sender: '+15550001' })).toBe('Loved by Ann Lee');
    expect(by('laughed', { is_from_me: true })).toBe('Laughed at by you');
    expect(by('emoji', { sender: '+15550002', emoji: '🎉' })).toBe('🎉 by +15550002');
    expect(by('questioned', {})).toBe('Questioned by someone');
  });

  it('names what each attachment is and which file a Save button saves', () => {
    expect(attachmentSpokenText(voice)).toBe('voice message Audio Message.caf');
    expect(saveButtonName(photo)).toBe('Save IMG_0001.JPG to disk');
    expect(saveButtonName({ ...photo, filename: null })).toBe('Save this attachment to disk');
  });

  it('puts the name on the bubble as an article and the reactions on their chips', () => {
    const view = render(
      <MessageBubble
        backupId="b"
        message={msg({ is_from_me: true, date_ms: AT, text: 'news' })}
        contacts={contacts}
        isGroup={false}
        showSenderName={false}
        isFirstInBatch
        isLastInBatch
        reactions={[
          {
            reaction: { kind: 'loved', emoji: null, is_removal: false, target_message_guid: 'x' },
            is_from_me: false,
            sender: '+15550001',
          },
        ]}
        highlightQuery={null}
      />,
    );
    const article = view.container.querySelector('[role=article]');
    expect(article?.getAttribute('aria-label')).toBe(`You, ${WHEN}: news; Loved by Ann Lee`);
    const chip = view.container.querySelector('[data-testid=reaction]');
    expect([chip?.getAttribute('role'), chip?.getAttribute('aria-label')]).toEqual([
      'img',
      'Loved by Ann Lee',
    ]);
    view.unmount();
  });
});
