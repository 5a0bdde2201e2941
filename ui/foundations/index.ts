// What every view of the page stands on. Views import from here (or a module's own file),
// never from the bridge's internal modules.
export {
  invokeCommand,
  registerCallback,
  listenEvent,
  unlistenEvent,
  assetUrl,
  type VlmEvent,
  type EventHandler,
  type Unsubscribe,
} from './bridge';
export {
  openFileDialog,
  saveFileDialog,
  messageDialog,
  showMessage,
  askConfirm,
  type FileFilter,
  type OpenDialogOptions,
  type SaveDialogOptions,
  type MessageKind,
  type MessageDialogOptions,
  type ShowMessageOptions,
  type AskConfirmOptions,
} from './native/dialogs';
export { dialogButtons, type DialogButtons } from './native/dialogButtons';
export { openUrl } from './native/opener';
export { copyText } from './native/clipboard';
export {
  errorTextOf,
  errorLineText,
  isBackupError,
  ENCRYPTED_LOCKED,
  LOCKED_SENTENCE,
  type BackupError,
} from './errors';
export {
  formatBytes,
  formatDuration,
  shortenHomePath,
  cutPathMiddle,
  locationLabel,
} from './format';
export { PathLabel } from './PathLabel';
export { listColumnStyle, sidebarStyle, useOnePane, ONE_PANE_QUERY } from './columns';
export { persistedNumber, usePersistedNumber } from './persistedNumber';
export { setColumnDragMode, useColumnDrag } from './columnDrag';
export { ListAndPane, type ListAndPaneProps, type ColumnWidth } from './ListAndPane';
export { dialogAttributes } from './keyboard/dialogAttributes';
export { dialogFocusTrap, focusableElements } from './keyboard/dialogFocusTrap';
export { useDialogFocusTrap } from './keyboard/useDialogFocusTrap';
export { menuKeyNavigation, focusFirstMenuItem } from './keyboard/menuKeyNavigation';
export { MenuBackdrop } from './keyboard/MenuBackdrop';
export { isTabKey } from './keyboard/keys';
export { firstFocusable, moveFocusAfterRemoval } from './keyboard/focusFallback';
export { ReservedWidthLabel } from './ReservedWidthLabel';
export { DateInput, type DateInputProps } from './DateInput';
export { SpinnerOverlay } from './overlays/SpinnerOverlay';
export { BusyOverlay } from './overlays/BusyOverlay';
export {
  showBusy,
  showBusyDone,
  closeBusy,
  busyState,
  useBusyState,
  type BusyState,
} from './overlays/busyState';
export {
  paletteNames,
  storedThemeMode,
  storedPaletteKey,
  applyThemeMode,
  applyPaletteKey,
  useThemeMode,
  usePaletteKey,
  type ThemeMode,
  type PaletteKey,
} from './theme/theme';
export { ThemeToggle } from './theme/ThemeToggle';
export { installPointerModeListeners } from './theme/pointerMode';
export { readStored, writeStored } from './storage';
export { isList, isRecord } from './answerChecks';
export { DismissButton } from './DismissButton';
export { NOTICE_TINTS } from './noticeTints';
export {
  isLinux,
  isMac,
  isWindows,
  platform,
  type Platform,
  setPlatformForTests,
} from './platform';
export {
  userLocale,
  setUserLocaleForTesting,
  dateFormat,
  numberText,
  hourForm,
  clockFields,
} from './locale';
