import { describe, expect, it } from 'vitest';
import { conversation } from '../testGroups';
import { exportBaseName, exportDoneText, RunFileNames } from './exportGroup';
import {
  clampGroupPaneWidth,
  deleteQuestion,
  headerLine,
  lockedTexts,
  matchingEntries,
  mergeHits,
  unlockErrorText,
  type GroupHit,
} from './model';

const hit = (backup_id: string, message_id: number, date_ms: number | null): GroupHit => ({
  backup_id,
  message_id,
  date_ms,
  chat_id: 1,
  text: `m${message_id}`,
  is_from_me: false,
  sender: null,
});

describe('the merged hits', () => {
  it('interleave by date across backups, newest first, undated last', () => {
    const merged = mergeHits([
      [hit('a', 1, 500), hit('a', 2, 100), hit('a', 3, null)],
      [hit('b', 4, 300), hit('b', 5, null), hit('b', 6, 50)],
    ]);
    expect(merged.map((h) => h.message_id)).toEqual([1, 4, 2, 6, 3, 5]);
  });

  it('keep the newest 200', () => {
    const many = (backup: string, offset: number) =>
      Array.from({ length: 150 }, (_, i) => hit(backup, offset + i, offset + i));
    const merged = mergeHits([many('a', 0), many('b', 1000)]);
    expect(merged).toHaveLength(200);
    expect(merged[0]?.message_id).toBe(1149);
    expect(merged.at(-1)?.message_id).toBe(100);
  });
});

describe('texts', () => {
  it.each([
    [true, 0, 3, null, 'Finding conversations…'],
    [false, 1, 3, null, 'Locked: enter the backup password to view'],
    [false, 0, 1, null, '1 conversation'],
    [false, 0, 1200, 'Mum and Dad', '1,200 conversations · Mum and Dad'],
    [true, 0, 0, 'Mum and Dad', 'Finding conversations… · Mum and Dad'],
    [false, 0, 0, '', '0 conversations'],
  ])(
    'header line (loading %s, locked %d, %d conversations, note %j)',
    (loading, locked, n, note, text) => {
      expect(headerLine(loading, locked, n, note)).toBe(text);
    },
  );

  it('words the locked panel for one device and for several', () => {
    expect(lockedTexts(1)).toEqual({
      heading: 'Encrypted Backup',
      intro:
        "This group's conversations are in an encrypted backup. Enter the backup password you set on your iOS device to open it.",
      remembered:
        "Velmarinth remembers this for the session, so you won't be asked again for this device until you quit. It's kept in memory only, never written to disk.",
    });
    const several = lockedTexts(2);
    expect(several.heading).toBe('Encrypted Backups');
    expect(several.intro).toBe(
      'This group spans 2 encrypted devices. Unlock each one. The group opens once every device is unlocked.',
    );
    expect(several.remembered).toContain('again for these devices until you quit.');
  });

  it.each([
    ['Wrong backup password.', "That password didn't work."],
    ['No archive location chosen yet.', 'No archive location chosen yet.'],
  ])('an unlock failure %j reads %j', (failure, shown) => {
    expect(unlockErrorText(failure)).toBe(shown);
  });

  it('asks before deleting, naming the group', () => {
    expect(deleteQuestion('Family')).toBe(
      'Delete the group "\u2068Family\u2069"? This removes the group and its tags. Your conversations and archives are not touched.',
    );
  });

  it.each([
    [1, 'Exported 1 conversation for Family.'],
    [3, 'Exported 3 conversations for Family.'],
  ])('the export of %d ends with %j', (count, text) => {
    expect(exportDoneText(count, 'Family')).toBe(text);
  });
});

describe('export names', () => {
  it('count up past names used in the run, whatever their case', () => {
    const names = new RunFileNames();
    expect(['Mom', 'Mom', 'MOM', 'Dad', 'mom (2)'].map((base) => names.take(base))).toEqual([
      'Mom',
      'Mom (2)',
      'MOM (3)',
      'Dad',
      'mom (2) (2)',
    ]);
  });

  it.each([
    ['Ann/Bob: plans', 'Ann-Bob- plans'],
    ['a\\b*c?d"e<f>g|h', 'a-b-c-d-e-f-g-h'],
    ['', 'conversation'],
    ['  ', 'conversation'],
  ])('%j is written as %j', (title, base) => {
    expect(exportBaseName(title)).toBe(base);
  });
});

describe('matching conversations', () => {
  const entries = [
    { backup_id: 'a@1', chat: conversation({ id: 1, participants: ['+15550001111'] }) },
    {
      backup_id: 'b@1',
      chat: conversation({
        id: 2,
        display_name: 'Book club',
        last_message_preview: 'See you Friday',
      }),
    },
  ];
  const contacts = { 'a@1': { '+15550001111': { id: 1, display_name: 'Ann Lee' } } };

  it.each([
    ['', [1, 2]],
    ['  ann ', [1]],
    ['BOOK', [2]],
    ['friday', [2]],
    ['zzz', []],
  ])('%j matches %j', (query, ids) => {
    expect(matchingEntries(entries, query, contacts).map((entry) => entry.chat.id)).toEqual(ids);
  });

  it('keeps the width between 220 and 640', () => {
    expect([100, 300, 900].map(clampGroupPaneWidth)).toEqual([220, 300, 640]);
  });
});
