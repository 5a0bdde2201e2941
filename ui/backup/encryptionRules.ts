// When the encryption dialog's action may be sent. The dialog always offers the opposite of the
// device's current setting.

export interface EncryptionForm {
  encrypted: boolean;
  password: string;
  confirmation: string;
  acknowledged: boolean;
  applying: boolean;
}

export function passwordsDiffer(form: Pick<EncryptionForm, 'password' | 'confirmation'>): boolean {
  return form.confirmation !== '' && form.confirmation !== form.password;
}

export function encryptionActionAllowed(form: EncryptionForm): boolean {
  if (form.applying || form.password === '') return false;
  // Turning on needs the new password twice; turning off, the current one and the ticked box.
  return form.encrypted ? form.acknowledged : form.confirmation === form.password;
}

export const ACTION_LABELS = ['Turn On Encryption', 'Turn Off Encryption', 'Applying…'] as const;
