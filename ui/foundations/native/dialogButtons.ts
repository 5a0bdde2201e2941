/** The buttons of a native message box: a named set of the dialog, or custom labels. */
export type DialogButtons =
  | string
  | { yes: string; no: string; cancel: string }
  | { ok: string; cancel: string }
  | { ok: string };

/** The form the host's message dialog takes the buttons in; absent means one OK button. */
export type HostDialogButtons =
  | string
  | { YesNoCancelCustom: [string, string, string] }
  | { OkCancelCustom: [string, string] }
  | { OkCustom: string };

export function dialogButtons(buttons?: DialogButtons): HostDialogButtons | undefined {
  if (buttons === undefined || typeof buttons === 'string') return buttons;
  if ('yes' in buttons) return { YesNoCancelCustom: [buttons.yes, buttons.no, buttons.cancel] };
  if ('cancel' in buttons) return { OkCancelCustom: [buttons.ok, buttons.cancel] };
  return { OkCustom: buttons.ok };
}
