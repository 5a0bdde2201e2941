import { describe, expect, it } from 'vitest';
import { deviceUdidOf } from './assignFlows';
import { colorOfHexText, GROUP_COLORS, isCustomColor } from './colors';
import { chatGroupIdentity, groupOfChat } from '../records';
import { conversation, group } from './testGroups';

const ann = '+15550001111';
const bob = 'bob@example.com';
const chatGuid = 'chat123456';

const oneToOne = conversation({ participants: [ann] });
const groupChat = conversation({ is_group: true, guid: chatGuid, participants: [ann, bob] });

describe('groupOfChat', () => {
  const family = group('family', { handles: [ann] });
  const friends = group('friends', { handles: [bob, ann] });
  const byGuid = group('byGuid', { group_guids: [chatGuid] });
  const guidOfOneToOne = group('guidOfOneToOne', { group_guids: [oneToOne.guid] });

  it.each([
    [
      'a one-to-one conversation in two groups belongs to the first',
      oneToOne,
      [friends, family],
      'friends',
    ],
    ['the same, in the other order', oneToOne, [family, friends], 'family'],
    ['a group chat is found by its guid', groupChat, [family, byGuid], 'byGuid'],
    ['a group chat is never found by its participants', groupChat, [family, friends], undefined],
    [
      'a one-to-one conversation is never found by an identifier',
      oneToOne,
      [guidOfOneToOne],
      undefined,
    ],
    ['no groups', oneToOne, [], undefined],
  ])('%s', (_case, chat, groups, expected) => {
    expect(groupOfChat(chat, groups)?.id).toBe(expected);
  });
});

describe('chatGroupIdentity', () => {
  it.each([
    ['a group chat: no handles and its guid', groupChat, { handles: [], groupGuid: chatGuid }],
    ['one-to-one: its participants and null', oneToOne, { handles: [ann], groupGuid: null }],
    [
      'a conversation with two participants that is no group chat',
      conversation({ participants: [ann, bob] }),
      { handles: [ann, bob], groupGuid: null },
    ],
  ])('%s', (_case, chat, expected) => {
    expect(chatGroupIdentity(chat)).toEqual(expected);
  });
});

describe('deviceUdidOf', () => {
  it.each([
    ['00008030-ABC', '00008030-ABC'],
    ['00008030-ABC@2024-05-01_120000', '00008030-ABC'],
  ])('%s belongs to %s', (backupId, udid) => {
    expect(deviceUdidOf(backupId)).toBe(udid);
  });
});

describe('colours', () => {
  it('keeps the palette in its order', () => {
    expect(GROUP_COLORS.map((entry) => entry.name)).toEqual([
      'Red',
      'Orange',
      'Yellow',
      'Green',
      'Cyan',
      'Blue',
      'Indigo',
      'Purple',
      'Pink',
      'Rose',
      'Brown',
      'Gray',
    ]);
  });

  it.each([
    ['ff9500', '#FF9500'],
    [' #a1b2c3 ', '#A1B2C3'],
    ['#FF95', null],
    ['ff95', null],
    ['#ff95000', null],
    ['#gg9500', null],
    ['', null],
  ])('the hex text %j stands for %j', (text, color) => {
    expect(colorOfHexText(text)).toBe(color);
  });

  it.each([
    ['#ff9500', false],
    ['#FF9501', true],
    ['url(https://example.com/x)', false],
  ])('%s is a custom colour: %s', (color, custom) => {
    expect(isCustomColor(color)).toBe(custom);
  });
});
