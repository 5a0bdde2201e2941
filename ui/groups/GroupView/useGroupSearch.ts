// The message search across the group's backups: 250 ms after the last change, one request per
// backup at once, the answers merged newest first; a superseded search's answers are dropped.
import { useEffect, useState } from 'react';
import { invokeCommand } from '../../foundations';
import {
  chatIdsByBackup,
  mergeHits,
  type GroupEntry,
  type GroupHit,
  type SearchHit,
} from './model';

export const SEARCH_WAIT_MS = 250;

export function useGroupSearch(query: string, conversations: readonly GroupEntry[]) {
  const [hits, setHits] = useState<GroupHit[]>([]);
  const [searching, setSearching] = useState(false);

  useEffect(() => {
    const trimmed = query.trim();
    if (trimmed === '' || conversations.length === 0) {
      setHits([]);
      setSearching(false);
      return;
    }
    let current = true;
    setSearching(true);
    const timer = setTimeout(() => {
      const requests = [...chatIdsByBackup(conversations)].map(([udid, chatIds]) =>
        invokeCommand<SearchHit[]>('search_messages', {
          udid,
          query: trimmed,
          // The solo browser shows live messages only, so a hit on a deleted one would lead nowhere.
          filters: { chat_ids: chatIds, include_deleted: false },
        }).then(
          (found) => (found ?? []).map((hit) => ({ ...hit, backup_id: udid })),
          () => [],
        ),
      );
      void Promise.all(requests).then((perBackup) => {
        if (!current) return;
        setHits(mergeHits(perBackup));
        setSearching(false);
      });
    }, SEARCH_WAIT_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [query, conversations]);

  return { hits, searching };
}
