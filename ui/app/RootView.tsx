// The page of the main window: header, sidebar with its grip, main section, and the dialogs.
import { useEffect, useMemo, useState } from 'react';
import { startDevicePolls } from '../devices';
import { usePaletteKey, usePersistedNumber, useThemeMode } from '../foundations';
import { deviceEntries, RootContext, useRootState, RootStore } from '../state';
import { MainPane } from './MainPane';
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
  const { devices, knownBackups, archives } = useRootState();
  const entries = useMemo(
    () => deviceEntries(devices, knownBackups, archives),
    [devices, knownBackups, archives],
  );
  const appearance = { theme, onSetTheme: setTheme, palette, onSetPalette: setPalette };

  return (
    <div className="flex h-full flex-col bg-(--vlm-app-bg) text-(--vlm-app-fg)">
      <HeaderBar {...appearance} />
      <div className="flex min-h-0 flex-1 overflow-hidden">
        <Sidebar width={treeWidth} entries={entries}>
          <ResizeHandle onDrag={(x) => setTreeWidth(clampTreeWidth(x))} />
        </Sidebar>
        <main className="flex min-w-0 flex-1 flex-col overflow-hidden">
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
