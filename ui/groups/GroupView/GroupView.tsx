// A group's conversations across the newest archive of every device: the list column (header,
// search box, list), a divider, and the chosen conversation in a solo archive browser.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  SpinnerOverlay,
  askConfirm,
  errorTextOf,
  invokeCommand,
  ListAndPane,
  showMessage,
  useOnePane,
} from '../../foundations';
import { ArchiveBrowser, type ScrollTarget } from '../../browser';
import type { Group } from '../../records';
import { composeGroupExport } from './compositions';
import { exportGroupConversations, type ExportExtension } from './exportGroup';
import { GroupAssignMenu } from '../GroupAssignMenu';
import { GroupHeader } from './GroupHeader';
import { GroupList } from './GroupList';
import { LockedPanel } from './LockedPanel';
import {
  GROUP_PANE_WIDTH,
  GROUP_PANE_WIDTH_KEY,
  clampGroupPaneWidth,
  deleteQuestion,
  headerLine,
  matchingEntries,
  sameEntry,
  unlockErrorText,
  type GroupEntry,
  type GroupHit,
} from './model';
import { useGroupData } from './useGroupData';
import { useGroupSearch } from './useGroupSearch';

export interface GroupViewProps {
  group: Group;
  onEditColorName: () => void;
  onDeleted: () => void;
  onGroupsChanged: () => void;
}

export function GroupView({ group, onEditColorName, onDeleted, onGroupsChanged }: GroupViewProps) {
  const { conversations, locked, contacts, loading, load } = useGroupData(group.id);
  const [selected, setSelected] = useState<GroupEntry | null>(null);
  const [scrollTarget, setScrollTarget] = useState<ScrollTarget | null>(null);
  const [query, setQuery] = useState('');
  const [exporting, setExporting] = useState(false);
  const [passwords, setPasswords] = useState<Record<string, string>>({});
  const [unlocking, setUnlocking] = useState<string | null>(null);
  const [unlockErrors, setUnlockErrors] = useState<Record<string, string>>({});
  const { hits, searching } = useGroupSearch(query, conversations);
  const matching = useMemo(
    () => matchingEntries(conversations, query, contacts),
    [conversations, query, contacts],
  );

  // A selection survives a reload only while its conversation is still listed.
  const shownSelection =
    selected && conversations.some((entry) => sameEntry(entry, selected)) ? selected : null;
  const somethingLocked = locked.length > 0;
  // One pane at a time shows the list column: the password forms stand there, below the header,
  // where they can take the focus.
  const onePane = useOnePane();
  const lockedInColumn = onePane && !loading && somethingLocked;
  // A chosen conversation is that one pane, with a way back to the list; the focus follows to
  // what is shown: the way back after a row (now hidden), the message after a search hit.
  const [listInView, setListInView] = useState(false);
  const focusBack = useRef(false);
  const backRef = useCallback((button: HTMLButtonElement | null) => {
    if (button && focusBack.current) {
      focusBack.current = false;
      button.focus();
    }
  }, []);
  const backToList = () => {
    setListInView(true);
    requestAnimationFrame(() =>
      document
        .querySelector<HTMLElement>('[data-testid=group-column] button[aria-current=true]')
        ?.focus(),
    );
  };

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const selectEntry = (entry: GroupEntry) => {
    setSelected(entry);
    setScrollTarget(null);
    setListInView(false);
    focusBack.current = onePane;
  };
  const openHit = (hit: GroupHit) => {
    const entry = conversations.find(
      (candidate) => candidate.backup_id === hit.backup_id && candidate.chat.id === hit.chat_id,
    );
    if (!entry) return;
    setSelected(entry);
    setScrollTarget({ messageId: hit.message_id, query: query.trim() });
    setListInView(false);
  };

  const unlockGroupBackup = async (backupId: string) => {
    setUnlocking(backupId);
    setUnlockErrors((errors) => ({ ...errors, [backupId]: '' }));
    try {
      await invokeCommand('unlock_backup', { udid: backupId, password: passwords[backupId] ?? '' });
    } catch (failure) {
      if (!mounted.current) return;
      setUnlockErrors((errors) => ({
        ...errors,
        [backupId]: unlockErrorText(errorTextOf(failure)),
      }));
      setUnlocking(null);
      return;
    }
    if (!mounted.current) return;
    setPasswords(({ [backupId]: _typed, ...rest }) => rest);
    await load(false);
    if (mounted.current) setUnlocking(null);
  };

  const exportAll = (extension: ExportExtension) =>
    void exportGroupConversations({
      groupName: group.name,
      conversations,
      contacts,
      extension,
      compose: composeGroupExport,
      onExporting: (on) => mounted.current && setExporting(on),
    });

  const deleteGroup = async () => {
    const confirmed = await askConfirm(deleteQuestion(group.name), {
      title: 'Delete group',
      kind: 'warning',
      okLabel: 'Delete',
      cancelLabel: 'Cancel',
      destructive: true,
    });
    if (!confirmed) return;
    try {
      await invokeCommand('delete_group', { id: group.id });
      onDeleted();
    } catch (failure) {
      showMessage(errorTextOf(failure), { title: "Couldn't delete group", kind: 'error' }).catch(
        () => undefined,
      );
    }
  };

  const browserChangedGroups = () => {
    onGroupsChanged();
    void load(true);
  };

  let right: React.ReactNode = null;
  if (!loading && somethingLocked) {
    right = (
      <LockedPanel
        locked={locked}
        passwords={passwords}
        errors={unlockErrors}
        unlocking={unlocking}
        onPassword={(backupId, password) =>
          setPasswords((typed) => ({ ...typed, [backupId]: password }))
        }
        onUnlock={(backupId) => void unlockGroupBackup(backupId)}
      />
    );
  } else if (shownSelection) {
    right = (
      <>
        {onePane && (
          <button
            type="button"
            ref={backRef}
            onClick={backToList}
            title="Back to the group's conversations"
            className="min-h-6 shrink-0 self-start rounded px-3 py-1 text-sm font-medium text-(--vlm-accent) hover:bg-gray-100 dark:hover:bg-gray-800"
          >
            ‹ <bdi>{group.name}</bdi>
          </button>
        )}
        <ArchiveBrowser
          key={`${shownSelection.backup_id}/${shownSelection.chat.id}/${scrollTarget?.messageId ?? ''}`}
          backupId={shownSelection.backup_id}
          soloChatId={shownSelection.chat.id}
          initialScrollTarget={scrollTarget}
          onGroupsChanged={browserChangedGroups}
          groupButton={GroupAssignMenu}
        />
      </>
    );
  } else if (!loading && conversations.length > 0) {
    right = (
      <div className="flex flex-1 items-center justify-center text-sm text-gray-500">
        Select a conversation
      </div>
    );
  }

  return (
    <ListAndPane
      widthKey={GROUP_PANE_WIDTH_KEY}
      width={GROUP_PANE_WIDTH}
      clamp={clampGroupPaneWidth}
      columnTestId="group-column"
      onePaneShows={shownSelection && !lockedInColumn && !listInView ? 'pane' : 'column'}
      separatorLabel="Resize the group's conversation list"
      column={
        <>
          <GroupHeader
            group={group}
            line={headerLine(loading, locked.length, conversations.length, group.note)}
            exporting={exporting}
            canExport={conversations.length > 0}
            somethingLocked={somethingLocked}
            onExport={exportAll}
            onEdit={onEditColorName}
            onDelete={() => void deleteGroup()}
          />
          {!somethingLocked && conversations.length > 0 && (
            <div className="px-3 pt-2">
              <input
                type="search"
                placeholder="Search this group"
                value={query}
                onChange={(event) => setQuery(event.target.value)}
                className="w-full rounded border border-gray-300 bg-transparent px-2 py-1 text-sm dark:border-gray-600"
              />
            </div>
          )}
          <div className="min-h-0 flex-1 overflow-y-auto">
            {lockedInColumn ? (
              right
            ) : (
              <GroupList
                loading={loading}
                locked={somethingLocked}
                conversations={conversations}
                matching={matching}
                query={query}
                hits={hits}
                searching={searching}
                contacts={contacts}
                selected={shownSelection}
                onSelect={selectEntry}
                onHit={openHit}
                hasMembers={group.handles.length > 0 || group.group_guids.length > 0}
                onArchived={() => void load(true)}
              />
            )}
          </div>
        </>
      }
      pane={lockedInColumn ? null : right}
    >
      {unlocking !== null && (
        <SpinnerOverlay message="Unlocking & decrypting…" onCancel={() => setUnlocking(null)} />
      )}
    </ListAndPane>
  );
}
