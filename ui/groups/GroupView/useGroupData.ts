// The group's conversations and locked archives from group_conversations, and each backup's
// contacts; a newer load makes an older answer stale.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../../foundations';
import type { Contacts } from '../../records';
import type { ContactsByBackup, GroupConversations, GroupEntry, LockedBackup } from './model';

export interface GroupData {
  conversations: GroupEntry[];
  locked: LockedBackup[];
  contacts: ContactsByBackup;
  loading: boolean;
  /** Loads again; `showLoading` puts the list back to "Loading…" until it ends. */
  load: (showLoading: boolean) => Promise<void>;
}

export function useGroupData(groupId: string): GroupData {
  const [conversations, setConversations] = useState<GroupEntry[]>([]);
  const [locked, setLocked] = useState<LockedBackup[]>([]);
  const [contacts, setContacts] = useState<ContactsByBackup>({});
  const [loading, setLoading] = useState(true);
  const latest = useRef(0);
  const mounted = useRef(true);

  const load = useCallback(
    async (showLoading: boolean) => {
      const mine = ++latest.current;
      const current = () => mounted.current && mine === latest.current;
      if (showLoading) setLoading(true);
      try {
        const answer = await invokeCommand<GroupConversations>('group_conversations', { groupId });
        if (!current()) return;
        const listed = answer?.conversations ?? [];
        setConversations(listed);
        setLocked(answer?.locked ?? []);
        const backups = [...new Set(listed.map((entry) => entry.backup_id))];
        const maps = await Promise.all(
          backups.map((udid) =>
            invokeCommand<Contacts>('list_contacts', { udid }).then(
              (map) => map ?? {},
              () => ({}),
            ),
          ),
        );
        if (!current()) return;
        setContacts(Object.fromEntries(backups.map((udid, index) => [udid, maps[index] ?? {}])));
      } catch {
        // A failed load keeps what the lists held.
      } finally {
        if (current()) setLoading(false);
      }
    },
    [groupId],
  );

  useEffect(() => {
    mounted.current = true;
    void load(true);
    return () => {
      mounted.current = false;
    };
  }, [load]);

  return { conversations, locked, contacts, loading, load };
}
