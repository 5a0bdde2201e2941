// The Export menu and the Print button of the open conversation's header bar.
import { useContext, useEffect, useRef, useState } from 'react';
import {
  MenuBackdrop,
  SpinnerOverlay,
  closeBusy,
  errorLineText,
  focusFirstMenuItem,
  invokeCommand,
  menuKeyNavigation,
  numberText,
  saveFileDialog,
  showBusy,
  showMessage,
} from '../../foundations';
import {
  archiveStampOf,
  conversationTitle,
  type ChatMessage,
  type Contacts,
  type ConversationSummary,
} from '../../records';
import { RootContext } from '../../state';
import {
  PrintArea,
  composeCsvExport,
  composeTextExport,
  deletedOmittedTrailer,
  emptyPrintMedia,
  preparePrintMedia,
  waitForPrintImages,
  type PrintMedia,
  usePrintOverride,
  estimatePrintPages,
  isLargePrint,
  exportableMessages,
} from '../../print';
import type { BrowserMenuActions } from '../menu';
import { safeFileName, savedFileName } from './fileNames';
import { LargePrintDialog, type LargePrintQuestion, type PrintJobKind } from './LargePrintDialog';

/** The Export menu and the Print button of the open conversation's header bar. */
export interface ExportActionsProps {
  backupId: string;
  /** The open conversation, one of the backup's listed conversations. */
  conversation: ConversationSummary;
  /** The conversation's records as the pane shows them. */
  messages: ChatMessage[];
  /** Deleted messages left out of `messages` (the "Deleted" chip is off). */
  omittedDeleted: number;
  contacts: Contacts;
  menu: BrowserMenuActions;
}

/** Fetched print pictures and cards stay for later print jobs on the same backup. */
const printMediaByBackup = new Map<string, PrintMedia>();
function printMediaOf(backupId: string): PrintMedia {
  let media = printMediaByBackup.get(backupId);
  if (!media) {
    media = emptyPrintMedia();
    printMediaByBackup.set(backupId, media);
  }
  return media;
}

interface VerifiedExportResult {
  message_count: number;
  manifest_sha256: string;
  timestamped: boolean;
}

const plural = (n: number, word: string) => `${numberText(n)} ${word}${n === 1 ? '' : 's'}`;

export function verifiedExportText(result: VerifiedExportResult): string {
  return [
    `Saved a verifiable export of ${plural(result.message_count, 'message')}.`,
    '',
    result.timestamped
      ? 'A trusted timestamp is included. Anyone can verify the package with the steps in VERIFY.txt, no Velmarinth needed.'
      : 'No trusted timestamp was added (you appear to be offline). Integrity is still fully verifiable; only the time is unattested.',
    '',
    'Manifest SHA-256:',
    result.manifest_sha256,
  ].join('\n');
}

// A message box that cannot show has nothing further to report to.
function failed(title: string, failure: unknown): Promise<unknown> {
  return showMessage(errorLineText(failure), { title, kind: 'error' }).catch(() => undefined);
}

function done(text: string, title: string): Promise<unknown> {
  return showMessage(text, { title }).catch(() => undefined);
}

export function ExportActions(props: ExportActionsProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [verifiedRunning, setVerifiedRunning] = useState(false);
  const [printing, setPrinting] = useState(false);
  const [pdfExporting, setPdfExporting] = useState(false);
  const [preparing, setPreparing] = useState(false);
  // The print layout exists only once a job needs it; a new key draws newly fetched pictures.
  const [printKey, setPrintKey] = useState<number | null>(null);
  const overridden = usePrintOverride();
  // The question before a long print job, and how it is answered.
  const [question, setQuestion] = useState<{
    asked: LargePrintQuestion;
    answer: (goOn: boolean) => void;
  } | null>(null);
  const asking = useRef(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const busy = useRef({ printing: false, pdf: false });
  const latest = useRef(props);
  latest.current = props;
  // Outside the root view (the tests of this bar alone) there is no notice to write to.
  const root = useContext(RootContext);
  // The menu's entries go with it: the focus goes back to its button, once that is enabled again.
  const refocus = useRef(false);
  useEffect(() => {
    if (!refocus.current || button.current?.disabled) return;
    refocus.current = false;
    button.current?.focus();
  });
  const closeMenu = () => {
    setMenuOpen(false);
    refocus.current = true;
  };
  // The message box goes when it is answered; the green notice stays until it is dismissed.
  const saved = (text: string) => {
    root?.update({ errorText: null, successText: text });
    refocus.current = true;
  };

  useEffect(() => {
    if (menuOpen) focusFirstMenuItem(menu.current);
  }, [menuOpen]);

  const title = () => conversationTitle(latest.current.conversation, latest.current.contacts);

  async function preparePrint(): Promise<void> {
    const { backupId, messages } = latest.current;
    setPrintKey((key) => (key ?? 0) + 1);
    const fetched = await preparePrintMedia(
      backupId,
      messages,
      printMediaOf(backupId),
      setPreparing,
    );
    if (fetched) setPrintKey((key) => (key ?? 0) + 1);
    await waitForPrintImages();
  }

  /** True to go on: at once for a short conversation, else once the user has said so. */
  async function longJobConfirmed(kind: PrintJobKind): Promise<boolean> {
    const { messages } = latest.current;
    if (!isLargePrint(messages)) return true;
    asking.current = true;
    const goOn = await new Promise<boolean>((answer) =>
      setQuestion({
        asked: {
          kind,
          messages: exportableMessages(messages).length,
          pages: estimatePrintPages(messages),
        },
        answer,
      }),
    );
    asking.current = false;
    setQuestion(null);
    return goOn;
  }

  async function exportText(kind: 'csv' | 'txt'): Promise<void> {
    closeMenu();
    const { messages, contacts, omittedDeleted } = latest.current;
    const path = await saveFileDialog({
      title: kind === 'csv' ? 'Export to CSV' : 'Save Transcript',
      defaultPath: `${safeFileName(title())}.${kind}`,
      filters: [
        kind === 'csv'
          ? { name: 'CSV', extensions: ['csv'] }
          : { name: 'Plain text', extensions: ['txt'] },
      ],
    }).catch(() => null);
    if (path === null) return;
    showBusy(kind === 'csv' ? 'Writing CSV…' : 'Writing text file…');
    let contents =
      kind === 'csv' ? composeCsvExport(messages, contacts) : composeTextExport(messages, contacts);
    if (kind === 'txt' && omittedDeleted > 0) {
      contents += `\n${deletedOmittedTrailer(omittedDeleted)}\n`;
    }
    // The rows written: tapback records are not among them.
    const count = messages.filter((m) => m.reaction === null).length;
    try {
      await invokeCommand('save_text_file', { path, contents });
    } catch (failure) {
      closeBusy();
      await failed('Export failed', failure);
      return;
    }
    closeBusy();
    // Only the write can fail the export: the file is there whatever the message box does.
    const text = `Saved ${plural(count, 'message')} to ${savedFileName(path)}.`;
    saved(text);
    await done(text, 'Export complete');
  }

  async function exportPdf(): Promise<void> {
    if (busy.current.pdf || asking.current) return;
    closeMenu();
    if (!(await longJobConfirmed('pdf'))) return;
    const path = await saveFileDialog({
      title: 'Export to PDF',
      defaultPath: `${safeFileName(title())}.pdf`,
      filters: [{ name: 'PDF', extensions: ['pdf'] }],
    }).catch(() => null);
    if (path === null) return;
    busy.current.pdf = true;
    setPdfExporting(true);
    try {
      await preparePrint();
      await invokeCommand('export_pdf', { path });
    } catch (failure) {
      await failed('Export failed', failure);
      busy.current.pdf = false;
      setPdfExporting(false);
      setPrintKey(null);
      return;
    }
    busy.current.pdf = false;
    setPdfExporting(false);
    setPrintKey(null);
    saved(`Saved ${savedFileName(path)}.`);
    await done(`Saved ${savedFileName(path)}.`, 'Export complete');
  }

  async function print(): Promise<void> {
    if (busy.current.printing || asking.current) return;
    if (!(await longJobConfirmed('print'))) return;
    busy.current.printing = true;
    setPrinting(true);
    try {
      await preparePrint();
      await invokeCommand('print_page').catch(() => window.print());
    } finally {
      // The layout stays: the print dialog is still open when print_page answers, and what it
      // prints is the page as it is once the user confirms it.
      busy.current.printing = false;
      setPrinting(false);
    }
  }

  async function exportVerified(): Promise<void> {
    closeMenu();
    const { backupId, conversation } = latest.current;
    const label = title();
    const dest = await saveFileDialog({
      title: 'Save Verified Export',
      defaultPath: `${safeFileName(label)} - Verified Export.zip`,
      filters: [{ name: 'Zip archive', extensions: ['zip'] }],
    }).catch(() => null);
    if (dest === null) return;
    setVerifiedRunning(true);
    showBusy('Preparing verified export… This can take a minute for large conversations.');
    let result: VerifiedExportResult;
    try {
      result = await invokeCommand<VerifiedExportResult>('create_verified_export', {
        id: backupId,
        chatId: conversation.id,
        label,
        dest,
      });
    } catch (failure) {
      closeBusy();
      await failed('Verified export failed', failure);
      setVerifiedRunning(false);
      return;
    }
    closeBusy();
    const text = verifiedExportText(result);
    saved(text.split('\n')[0] ?? text);
    await done(text, 'Verified export complete');
    setVerifiedRunning(false);
  }

  // The application menu's items act on this conversation while it is shown.
  const actions = useRef({ exportText, exportPdf, print });
  actions.current = { exportText, exportPdf, print };
  useEffect(() => {
    const slot = props.menu.current;
    slot['export-csv'] = () => void actions.current.exportText('csv');
    slot['export-txt'] = () => void actions.current.exportText('txt');
    slot['export-pdf'] = () => void actions.current.exportPdf();
    slot.print = () => void actions.current.print();
    return () => {
      delete slot['export-csv'];
      delete slot['export-txt'];
      delete slot['export-pdf'];
      delete slot.print;
    };
  }, [props.menu]);

  const spinner = preparing
    ? 'Preparing attachments…'
    : pdfExporting
      ? 'Writing PDF…'
      : printing
        ? 'Opening the print dialog…'
        : null;
  const item = 'block w-full px-3 py-1.5 text-left hover:bg-gray-100 dark:hover:bg-gray-700';
  const media = printMediaOf(props.backupId);
  const archiveStamp = archiveStampOf(props.backupId);
  return (
    <div className="relative flex items-center gap-2">
      <button
        ref={button}
        type="button"
        onClick={() => setMenuOpen((open) => !open)}
        disabled={verifiedRunning}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        title={verifiedRunning ? 'Preparing verified export…' : 'Save this conversation as a file'}
        className="rounded border border-gray-300 px-2 py-0.5 text-xs disabled:opacity-60 dark:border-gray-600"
      >
        <span className="inline-grid">
          <span className="invisible col-start-1 row-start-1">Preparing…</span>
          <span className="col-start-1 row-start-1">
            {verifiedRunning ? 'Preparing…' : 'Export ▾'}
          </span>
        </span>
      </button>
      <button
        type="button"
        onClick={() => void print()}
        title="Print this conversation (or save it as a PDF)"
        className="rounded border border-gray-300 px-2 py-0.5 text-xs dark:border-gray-600"
      >
        Print
      </button>
      {menuOpen && (
        <>
          <MenuBackdrop onClose={() => setMenuOpen(false)} />
          <div
            ref={menu}
            role="menu"
            aria-label="Export conversation"
            onKeyDown={(event) =>
              menuKeyNavigation(event, () => setMenuOpen(false), button.current)
            }
            className="absolute top-full right-0 z-50 mt-1 w-40 rounded-md border border-gray-200 bg-white py-1 text-xs shadow-lg dark:border-gray-700 dark:bg-gray-800"
          >
            <button
              type="button"
              role="menuitem"
              className={item}
              title="Choose where to save a PDF of this conversation"
              onClick={() => void exportPdf()}
            >
              PDF…
            </button>
            <button
              type="button"
              role="menuitem"
              className={item}
              title="Spreadsheet file: opens in LibreOffice Calc or any spreadsheet app"
              onClick={() => void exportText('csv')}
            >
              CSV…
            </button>
            <button
              type="button"
              role="menuitem"
              className={item}
              title="Readable transcript file"
              onClick={() => void exportText('txt')}
            >
              Plain text…
            </button>
            <div role="separator" className="my-1 border-t border-gray-200 dark:border-gray-700" />
            <button
              type="button"
              role="menuitem"
              className={item}
              disabled={verifiedRunning}
              title="Tamper-evident, independently verifiable .zip (transcript + file hashes + trusted timestamp + certificate): for legal or records use"
              onClick={() => void exportVerified()}
            >
              Verified export (.zip)…
            </button>
          </div>
        </>
      )}
      {question !== null && (
        <LargePrintDialog question={question.asked} onAnswer={question.answer} />
      )}
      {spinner !== null && <SpinnerOverlay message={spinner} />}
      {printKey !== null && !overridden && (
        <PrintArea
          key={printKey}
          title={conversationTitle(props.conversation, props.contacts)}
          isGroup={props.conversation.is_group}
          messages={props.messages}
          contacts={props.contacts}
          archiveStamp={archiveStamp}
          omittedDeleted={props.omittedDeleted}
          thumbs={media.thumbs}
          vcards={media.vcards}
        />
      )}
    </div>
  );
}
