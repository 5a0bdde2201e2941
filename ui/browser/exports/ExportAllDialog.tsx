// "Export all conversations…" at the foot of the statistics, and its dialog.
import { useEffect, useRef, useState } from 'react';
import {
  DateInput,
  dialogAttributes,
  errorLineText,
  invokeCommand,
  numberText,
  openFileDialog,
  showMessage,
  useDialogFocusTrap,
} from '../../foundations';
import {
  archiveStampOf,
  conversationTitle,
  type ChatMessage,
  type Contacts,
  type ConversationSummary,
} from '../../records';
import {
  PrintArea,
  emptyPrintMedia,
  preparePrintMedia,
  waitForPrintImages,
  setPrintOverride,
} from '../../print';
import {
  exportAllConversations,
  exportAllDoneText,
  offersPdf,
  rangeOf,
  type ExportAllFormat,
} from './exportAll';

export interface ExportAllProps {
  backupId: string;
  conversations: ConversationSummary[];
  contacts: Contacts;
}

interface PrintOverride {
  title: string;
  isGroup: boolean;
  messages: ChatMessage[];
  omittedDeleted: number;
  key: number;
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export function ExportAll(props: ExportAllProps) {
  const [open, setOpen] = useState(false);
  // Kept while the browser stays: closing the dialog does not reset them.
  const [format, setFormat] = useState<ExportAllFormat>('csv');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [override, setOverride] = useState<PrintOverride | null>(null);
  const media = useRef(emptyPrintMedia());
  useEffect(() => () => setPrintOverride(false), []);
  const close = () => {
    if (!running) setOpen(false);
  };
  const panel = useDialogFocusTrap<HTMLDivElement>(close, open);
  const count = props.conversations.length;

  const writePdf = async (
    path: string,
    conversation: ConversationSummary,
    kept: ChatMessage[],
    omitted: number,
  ) => {
    media.current = emptyPrintMedia();
    const base = {
      title: conversationTitle(conversation, props.contacts),
      isGroup: conversation.is_group,
      messages: kept,
      omittedDeleted: omitted,
    };
    setPrintOverride(true);
    setOverride({ ...base, key: 1 });
    await nextFrame();
    await nextFrame();
    if (await preparePrintMedia(props.backupId, kept, media.current)) {
      setOverride({ ...base, key: 2 });
    }
    await waitForPrintImages();
    await invokeCommand('export_pdf', { path });
  };

  const run = async () => {
    const folder = await openFileDialog({
      directory: true,
      title: 'Choose a folder to export into',
    }).catch(() => null);
    if (typeof folder !== 'string') return;
    setRunning(true);
    let written: number;
    try {
      written = await exportAllConversations({
        backupId: props.backupId,
        conversations: props.conversations,
        contacts: props.contacts,
        format,
        folder,
        range: rangeOf(from, to),
        onProgress: (done, total) => setProgress({ done, total }),
        writePdf,
      });
    } catch (failure) {
      setOverride(null);
      setPrintOverride(false);
      setRunning(false);
      setProgress(null);
      await showMessage(errorLineText(failure), {
        title: 'Export failed',
        kind: 'error',
      }).catch(() => undefined);
      return;
    }
    setOverride(null);
    setPrintOverride(false);
    setOpen(false);
    setRunning(false);
    setProgress(null);
    // The files are written: a message box that cannot show changes nothing of that.
    await showMessage(exportAllDoneText(written, format), { title: 'Export complete' }).catch(
      () => undefined,
    );
  };

  const formats: [ExportAllFormat, string][] = [
    ['csv', 'CSV'],
    ['txt', 'Plain text'],
    ...(offersPdf() ? [['pdf', 'PDF'] as [ExportAllFormat, string]] : []),
  ];
  return (
    <>
      <button
        type="button"
        title="Export every conversation to a folder of files"
        disabled={count === 0}
        onClick={() => setOpen(true)}
        className="mt-1 text-xs text-(--vlm-link) hover:underline disabled:opacity-50 disabled:hover:no-underline"
      >
        Export all conversations…
      </button>
      {open && (
        <div className="fixed inset-0 z-50 vlm-overlay bg-black/50 p-4" onClick={close}>
          <div
            ref={panel}
            {...dialogAttributes('Export all conversations')}
            onClick={(event) => event.stopPropagation()}
            className="w-full max-w-md rounded-xl bg-white p-5 text-left text-sm shadow-2xl dark:bg-gray-900"
          >
            <h2 className="text-base font-semibold">Export all conversations</h2>
            <p className="mt-1 text-gray-600 dark:text-gray-300">
              {`Saves one file per conversation into a folder you choose. ${numberText(count)} conversation${count === 1 ? '' : 's'} in this backup.`}
            </p>
            <div className="mt-4 text-xs font-medium">Format</div>
            <div className="mt-1 flex gap-2">
              {formats.map(([key, label]) => (
                <button
                  key={key}
                  type="button"
                  onClick={() => setFormat(key)}
                  aria-pressed={format === key}
                  className={`rounded border px-3 py-1 text-xs ${
                    format === key
                      ? 'border-transparent bg-(--vlm-select-bg) text-(--vlm-on-select)'
                      : 'border-gray-300 dark:border-gray-600'
                  }`}
                >
                  {label}
                </button>
              ))}
            </div>
            {format === 'pdf' && (
              <p className="mt-2 text-xs text-gray-500">
                PDFs render each conversation (with photos and attachments), so this is much slower
                than CSV or text. A large backup can take a while. Keep the app open until it
                finishes.
              </p>
            )}
            <div className="mt-4 text-xs font-medium">Date range (optional)</div>
            <div className="mt-1 flex items-center gap-2 text-xs">
              <DateInput
                aria-label="From"
                value={from}
                max={to || undefined}
                onDay={setFrom}
                className="rounded border border-gray-300 px-2 py-1 dark:border-gray-600 dark:bg-gray-800"
              />
              to
              <DateInput
                aria-label="To"
                value={to}
                min={from || undefined}
                onDay={setTo}
                className="rounded border border-gray-300 px-2 py-1 dark:border-gray-600 dark:bg-gray-800"
              />
            </div>
            <p className="mt-1 text-xs text-gray-500">
              Leave blank to export everything. Messages deleted on the iPhone are not included.
            </p>
            <div className="mt-5 flex items-center gap-2">
              <span className="flex-1 text-xs text-gray-500">
                {running && progress && `Exporting ${progress.done} of ${progress.total}…`}
              </span>
              <button
                type="button"
                onClick={() => setOpen(false)}
                disabled={running}
                className="rounded border border-gray-300 px-3 py-1 text-xs disabled:opacity-50 dark:border-gray-600"
              >
                Cancel
              </button>
              <button
                type="button"
                onClick={() => void run()}
                disabled={running || count === 0}
                className="rounded bg-(--vlm-accent) px-3 py-1 text-xs font-medium text-white disabled:opacity-50"
              >
                <span className="inline-grid">
                  <span className="invisible col-start-1 row-start-1">Choose folder…</span>
                  <span className="invisible col-start-1 row-start-1">Exporting…</span>
                  <span className="col-start-1 row-start-1">
                    {running ? 'Exporting…' : 'Choose folder…'}
                  </span>
                </span>
              </button>
            </div>
          </div>
        </div>
      )}
      {override && (
        <PrintArea
          key={override.key}
          title={override.title}
          isGroup={override.isGroup}
          messages={override.messages}
          contacts={props.contacts}
          archiveStamp={archiveStampOf(props.backupId)}
          omittedDeleted={override.omittedDeleted}
          thumbs={media.current.thumbs}
          vcards={media.current.vcards}
        />
      )}
    </>
  );
}
