// Said before the consent text when the model service has no credential: nothing can be sent, and
// the one step that changes that.
import type { MissingCredential } from './summaryStore';

export const NO_CREDENTIAL_TEXT =
  'No credential for the AI service is set up, so nothing can be sent and no summary made.';

export function NoCredentialNotice({ file }: MissingCredential) {
  return (
    <div
      role="note"
      data-testid="no-credential"
      className="mt-2 rounded border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-950 dark:border-amber-700 dark:bg-amber-950/40 dark:text-amber-100"
    >
      <p>{NO_CREDENTIAL_TEXT}</p>
      <p className="mt-1 text-xs">
        To set it up, put your key alone in{' '}
        <code className="font-mono break-all">
          {file ?? 'ai-credential in the configuration folder'}
        </code>{' '}
        and make it readable by you only (chmod 600).
      </p>
    </div>
  );
}
