// Saving an attachment where the user chooses, copied unconverted by the back end.
import { errorLineText, invokeCommand, saveFileDialog, showMessage } from '../../foundations';
import { type MessageAttachment, attachmentDisplayName } from '../../records';

export async function saveAttachment(
  backupId: string,
  attachment: MessageAttachment,
): Promise<void> {
  const path = attachment.path;
  if (path === null) return;
  const dest = await saveFileDialog({
    title: 'Save Attachment',
    defaultPath: attachmentDisplayName(attachment) ?? 'attachment',
  });
  if (dest === null) return;
  try {
    await invokeCommand('export_attachment', { udid: backupId, path, dest });
  } catch (failure) {
    // The locked-backup marker is never shown as such.
    await showMessage(errorLineText(failure), {
      title: "Couldn't save attachment",
      kind: 'error',
    });
  }
}
