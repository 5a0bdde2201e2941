// The page of the main window: header, sidebar with its grip, main section, and the dialogs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { startDevicePolls } from '../devices';
import {
  firstFocusable,
  useOnePane,
  usePaletteKey,
  usePersistedNumber,
  useThemeMode,
} from '../foundations';
import { deviceEntries, RootContext, useRootState, RootStore } from '../state';
import { MainPane } from './MainPane';
import { mainPaneContent } from './mainPane';
import { RootDialogs } from './RootDialogs';
import { ResizeHandle } from './ResizeHandle';
import { Sidebar } from './Sidebar';
import { HeaderBar } from './HeaderBar';
import { NoticeArea } from './NoticeArea';
import {
  clampTreeWidth,
  TREE_WIDTH_DEFAULT,
  TREE_WIDTH_KEY,
  TREE_WIDTH_MAX,
  TREE_WIDTH_MIN,
} from './treeWidth';

export function RootView({ store: given }: { store?: RootStore }) {
  const [store] = useState(() => given ?? new RootStore());
  useEffect(() => store.mount(), [store]);
  useEffect(() => startDevicePolls(store), [store]);
  return (
    <RootContext.Provider value={store}>
      <RootFrame />
    </RootContext.Provider>
  );
}

function RootFrame() {
  const [theme, setTheme] = useThemeMode();
  const [palette, setPalette] = usePaletteKey();
  const [treeWidth, setTreeWidth] = usePersistedNumber(
    TREE_WIDTH_KEY,
    TREE_WIDTH_DEFAULT,
    TREE_WIDTH_MIN,
    TREE_WIDTH_MAX,
  );
  const state = useRootState();
  const { devices, knownBackups, archives } = state;
  const entries = useMemo(
    () => deviceEntries(devices, knownBackups, archives),
    [devices, knownBackups, archives],
  );
  const appearance = { theme, onSetTheme: setTheme, palette, onSetPalette: setPalette };
  const onePane = useOnePane();
  const sidebarShown = useSidebarInOnePane(
    state.selectedBackupId,
    state.selectedGroupId,
    state.selectionCount,
  );
  const restingKinds = ['noSelection', 'noBackup', 'blank'];
  const sidebarAlone =
    onePane && (sidebarShown.inView || restingKinds.includes(mainPaneContent(state).kind));

  return (
    <div className="flex h-full flex-col bg-(--vlm-app-bg) text-(--vlm-app-fg)">
      <HeaderBar {...appearance} />
      <div className="flex min-h-0 flex-1 overflow-hidden">
        <Sidebar
          width={treeWidth}
          entries={entries}
          shown={!onePane ? 'beside' : sidebarAlone ? 'alone' : 'hidden'}
        >
          <ResizeHandle onDrag={(x) => setTreeWidth(clampTreeWidth(x))} />
        </Sidebar>
        <main
          className={`min-w-0 flex-1 flex-col overflow-hidden ${sidebarAlone ? 'hidden' : 'flex'}`}
        >
          {onePane && (
            <button
              type="button"
              ref={sidebarShown.backRef}
              onClick={sidebarShown.showSidebar}
              title="Back to the backups and groups"
              className="min-h-6 self-start rounded px-3 py-1 text-sm font-medium text-(--vlm-accent) hover:bg-gray-100 dark:hover:bg-gray-800"
            >
              ‹ Backups
            </button>
          )}
          <NoticeArea />
          <div className="min-h-0 flex-1 overflow-auto">
            <MainPane />
          </div>
        </main>
      </div>
      <RootDialogs entries={entries} {...appearance} />
    </div>
  );
}

/**
 * Where the window shows the sidebar or the main pane, not both: a new selection brings the main
 * pane into view with the focus on its way back, and the way back returns to the sidebar.
 */
function useSidebarInOnePane(backupId: string | null, groupId: string | null, chosen: number) {
  const [inView, setInView] = useState(false);
  const selection = `${backupId ?? ''}/${groupId ?? ''}/${chosen}`;
  const [seen, setSeen] = useState(selection);
  const [focusBack, setFocusBack] = useState(false);
  const backButton = useRef<HTMLButtonElement | null>(null);
  if (seen !== selection) {
    setSeen(selection);
    setInView(false);
    setFocusBack(backupId !== null || groupId !== null);
  }
  // The focus was on the sidebar, now hidden: it goes to the pane's own field where the pane has
  // one (a password form shown again takes no focus of itself), else to the way back; a focus the
  // pane took already stays. A field is drawn even where it has no offset parent (a fixed layer),
  // so what counts is whether the focused element is drawn at all.
  useEffect(() => {
    if (!focusBack) return;
    setFocusBack(false);
    const focused = document.activeElement;
    const hidden = !focused || focused === document.body || focused.getClientRects().length === 0;
    if (hidden) firstFocusable(['main [data-autofocus]', backButton.current])?.focus();
  }, [focusBack]);
  const backRef = useCallback((button: HTMLButtonElement | null) => {
    backButton.current = button;
  }, []);
  const showSidebar = useCallback(() => {
    setInView(true);
    requestAnimationFrame(() =>
      document.querySelector<HTMLElement>('aside[aria-label="Backups"] button')?.focus(),
    );
  }, []);
  return { inView, backRef, showSidebar };
}
