// The main pane: the open group, the open backup, or an empty state.
import { ArchiveBrowser } from '../browser';
import { GroupAssignMenu, GroupView } from '../groups';
import { useRootState, useRootStore } from '../state';
import { moveFocusAfterRemoval } from '../foundations';
import { EmptyState } from './EmptyState';
import { mainPaneContent } from './mainPane';

export function MainPane() {
  const store = useRootStore();
  const content = mainPaneContent(useRootState());
  const reloadGroups = () => void store.reloadGroups();
  switch (content.kind) {
    case 'blank':
      return null;
    case 'group':
      return (
        <GroupView
          key={content.group.id}
          group={content.group}
          onEditColorName={() => store.update({ editingGroup: content.group })}
          onDeleted={() => {
            store.update({ selectedGroupId: null });
            // Its view goes with it: the focus goes to the groups left, else the sidebar.
            void store
              .reloadGroups()
              .then(() =>
                moveFocusAfterRemoval([
                  'aside [aria-label="Groups"]',
                  'aside[aria-label="Backups"]',
                ]),
              );
          }}
          onGroupsChanged={reloadGroups}
        />
      );
    case 'backup':
      return (
        <ArchiveBrowser
          key={content.backupId}
          backupId={content.backupId}
          initialOpening={content.initialOpening}
          onGroupsChanged={reloadGroups}
          groupButton={GroupAssignMenu}
        />
      );
    default:
      return <EmptyState kind={content.kind} />;
  }
}
