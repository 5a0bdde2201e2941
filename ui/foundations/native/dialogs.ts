// The host's native open, save and message boxes. Questions are message boxes too.
import { invokeCommand } from '../bridge';
import { dialogButtons, type DialogButtons } from './dialogButtons';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: FileFilter[];
}

export interface SaveDialogOptions {
  /** The action, as the title bar shows it ("Save Transcript"). */
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export type MessageKind = 'warning' | 'error';

export interface MessageDialogOptions {
  title?: string;
  /** Absent for a plain information box. */
  kind?: MessageKind;
  buttons?: DialogButtons;
  /** It cannot be undone: Enter and the focus go to the button that does nothing. */
  destructive?: boolean;
}

/** Null when cancelled, a path, or a list of paths when `multiple` is set. */
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>('plugin:dialog|open', { options });
}

export function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand<string | null>('plugin:dialog|save', { options });
}

/** Resolves with the label of the button pressed. */
export function messageDialog(
  message: string,
  options: MessageDialogOptions = {},
): Promise<string> {
  return invokeCommand<string>('plugin:dialog|message', {
    message,
    title: options.title,
    kind: options.kind,
    buttons: dialogButtons(options.buttons),
    destructive: options.destructive,
  });
}

export interface ShowMessageOptions extends MessageDialogOptions {
  okLabel?: string;
}

export function showMessage(
  message: string,
  titleOrOptions: string | ShowMessageOptions = {},
): Promise<string> {
  const given: ShowMessageOptions =
    typeof titleOrOptions === 'string' ? { title: titleOrOptions } : titleOrOptions;
  const { okLabel, ...options } = given;
  if (okLabel !== undefined && options.buttons === undefined) options.buttons = { ok: okLabel };
  return messageDialog(message, options);
}

export interface AskConfirmOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
  /** Deletes or replaces for good: Cancel is the default answer. */
  destructive?: boolean;
}

/** True exactly when the OK button ("Yes" unless labelled otherwise) was pressed. */
export async function askConfirm(
  question: string,
  titleOrOptions: string | AskConfirmOptions = {},
): Promise<boolean> {
  const given: AskConfirmOptions =
    typeof titleOrOptions === 'string' ? { title: titleOrOptions } : titleOrOptions;
  const { title, kind, okLabel, cancelLabel, destructive } = given;
  const custom = okLabel !== undefined || cancelLabel !== undefined;
  const ok = okLabel ?? 'Yes';
  const pressed = await messageDialog(question, {
    title,
    kind,
    buttons: custom ? { ok, cancel: cancelLabel ?? 'No' } : 'YesNo',
    destructive,
  });
  return pressed === ok;
}
