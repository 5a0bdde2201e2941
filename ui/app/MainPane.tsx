// The main pane: the open group, the open backup, or an empty state.
import { EmptyState } from './EmptyState';
import { mainPaneContent } from './mainPane';
import { useRootState, useRootStore } from './RootContext';
import { ArchiveBrowserSlot, GroupViewSlot } from './slots';

export function MainPane() {
  const store = useRootStore();
  const content = mainPaneContent(useRootState());
  const reloadGroups = () => void store.reloadGroups();
  switch (content.kind) {
    case 'blank':
      return null;
    case 'group':
      return (
        <GroupViewSlot
          key={content.group.id}
          group={content.group}
          onEditColorName={() => store.update({ editingGroup: content.group })}
          onDeleted={() => {
            store.update({ selectedGroupId: null });
            reloadGroups();
          }}
          onGroupsChanged={reloadGroups}
        />
      );
    case 'backup':
      return (
        <ArchiveBrowserSlot
          key={content.backupId}
          backupId={content.backupId}
          embedded
          initialOpening={content.initialOpening}
          onGroupsChanged={reloadGroups}
        />
      );
    default:
      return <EmptyState kind={content.kind} />;
  }
}
