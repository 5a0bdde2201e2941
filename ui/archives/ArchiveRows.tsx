// A device entry's rows below its header: the unarchived live backup ("Latest sync"), then its
// archives newest first, each with Export, Verify and Delete.
import { formatBytes, locationLabel, ReservedWidthLabel } from '../foundations';
import { type DeviceEntry, useRootState, useRootStore } from '../state';
import {
  archiveCopyId,
  type ArchiveInfo,
  hasCopyElsewhere,
  type KnownBackup,
  type StrayArchive,
} from '../records';
import {
  archiveNow,
  deleteArchiveAfterConfirm,
  exportArchiveToFile,
  removeStrayAfterConfirm,
  verifyArchiveIntegrity,
} from './actions';
import {
  archiveDateText,
  archiveDetailText,
  NOT_CONNECTED_CLICK,
  verifyLabel,
} from './archiveText';
import { ClosedPadlockIcon, ExportIcon, ShieldTickIcon } from './icons';
import {
  archiveButtons,
  archiveNowDisabled,
  isLastArchiveOnLocation,
  latestSyncNote,
  showsLatestSync,
  type IconButton,
} from './rowRules';

export function ArchiveRows({ entry }: { entry: DeviceEntry }) {
  const state = useRootState();
  const strays = state.strayArchives.filter((stray) => stray.udid === entry.udid);
  return (
    <ul className="mt-1.5 space-y-0.5">
      {showsLatestSync(entry) && <LatestSyncRow entry={entry} />}
      {entry.olderLive.map((older) => (
        <OlderSyncRow key={older.id ?? older.location ?? ''} entry={entry} older={older} />
      ))}
      {entry.archives.map((archive) => (
        <ArchiveRow key={archiveCopyId(archive)} entry={entry} archive={archive} />
      ))}
      {strays.map((stray) => (
        <StrayRow key={`${stray.location}\n${stray.folder}`} stray={stray} />
      ))}
    </ul>
  );
}

/** A copied archive folder: named as it is, with its one action, removal. */
export function StrayRow({ stray }: { stray: StrayArchive }) {
  const store = useRootStore();
  return (
    <li data-stray-folder={stray.folder} className={rowClass(false)}>
      <div className={`${mainPart} pr-16`}>
        <span className="block truncate text-[13px]">{`Stray folder “${stray.folder}”`}</span>
        <span className="block truncate text-xs text-gray-500 dark:text-gray-400">
          {`Not an archive: a copy of ${stray.named_id} · on ${locationLabel(stray.location)}`}
        </span>
      </div>
      <button
        type="button"
        title="Remove this folder"
        onClick={() => void removeStrayAfterConfirm(store, stray)}
        className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded border border-gray-300 bg-white px-1.5 py-0.5 text-[11px] font-medium text-gray-700 hover:bg-gray-100 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200 dark:hover:bg-gray-700"
      >
        Remove
      </button>
    </li>
  );
}

function rowClass(selected: boolean): string {
  const base = 'group relative rounded';
  return selected
    ? `${base} bg-(--vlm-select-bg) text-(--vlm-on-select)`
    : `${base} hover:bg-black/5 dark:hover:bg-white/5`;
}

const mainPart = 'block w-full rounded px-1.5 py-1 text-left disabled:cursor-default';

export function LatestSyncRow({ entry }: { entry: DeviceEntry }) {
  const store = useRootStore();
  const state = useRootState();
  const selected = state.selectedBackupId === entry.udid;
  const syncing = state.backingUpUdid === entry.udid;
  const archiving = state.archivingUdids.has(entry.udid);
  const unfinished = entry.known?.unfinished === true;
  return (
    <li
      data-latest-sync={entry.udid}
      data-unfinished={unfinished || undefined}
      aria-current={selected ? 'true' : undefined}
      className={rowClass(selected)}
    >
      <button
        type="button"
        disabled={syncing}
        title={
          syncing ? 'Syncing now. View it once the backup finishes' : "View this backup's messages"
        }
        onClick={() => store.selectBackup(entry.udid)}
        className={`${mainPart} pr-24`}
      >
        {/* Every device has a row of this name: a listener hears whose it is. */}
        <span className="sr-only">{`${entry.name}: `}</span>
        <span className="block truncate text-sm">Latest sync</span>
        <span
          className={`block truncate text-xs ${
            selected ? 'text-(--vlm-on-select-dim)' : 'text-amber-600 dark:text-amber-400'
          }`}
        >
          {latestSyncNote(entry.known ?? {}, (ms) => archiveDateText(ms))}
        </span>
      </button>
      <button
        type="button"
        title={
          unfinished
            ? 'The last backup did not finish. Back up again before archiving'
            : 'Save this backup as a permanent archive'
        }
        disabled={archiveNowDisabled(state, entry.udid, unfinished)}
        onClick={() => void archiveNow(store, entry.udid)}
        className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded border border-gray-300 bg-white px-1.5 py-0.5 text-[11px] font-medium text-gray-700 hover:enabled:bg-gray-100 disabled:cursor-default disabled:opacity-50 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200 dark:hover:enabled:bg-gray-700"
      >
        <ReservedWidthLabel
          alternatives={['Archive now', 'Archiving…']}
          text={archiving ? 'Archiving…' : 'Archive now'}
        />
      </button>
    </li>
  );
}

/**
 * A live backup the device left on another location: older than "Latest sync", opened and
 * archived where it lies.
 */
export function OlderSyncRow({ entry, older }: { entry: DeviceEntry; older: KnownBackup }) {
  const store = useRootStore();
  const state = useRootState();
  const id = older.id ?? older.udid;
  const selected = state.selectedBackupId === id;
  const connected = older.connected !== false;
  const archiving = state.archivingUdids.has(id);
  const open = () => {
    if (connected) store.selectBackup(id);
    else store.update({ errorText: NOT_CONNECTED_CLICK });
  };
  const when = archiveDateText(older.last_backup_date_ms);
  const where = `on ${locationLabel(older.location ?? '')}`;
  return (
    <li
      data-older-sync={id}
      aria-current={selected ? 'true' : undefined}
      className={`${rowClass(selected)} ${connected ? '' : 'opacity-60'}`}
      data-connected={connected}
    >
      <button
        type="button"
        title={
          connected
            ? "View this older backup's messages"
            : "On a location that isn't connected. Reconnect the drive to open"
        }
        onClick={open}
        className={`${mainPart} pr-24`}
      >
        <span className="sr-only">{`${entry.name}: `}</span>
        <span className="block truncate text-[13px]">Older sync</span>
        <span
          className={`block truncate text-xs ${
            selected ? 'text-(--vlm-on-select-dim)' : 'text-gray-500 dark:text-gray-400'
          }`}
        >
          {[when, where, older.unfinished ? 'did not finish' : ''].filter(Boolean).join(' · ')}
        </span>
      </button>
      {connected && (
        <button
          type="button"
          title={
            older.unfinished
              ? 'Its last backup did not finish'
              : 'Save this older backup as a permanent archive where it lies'
          }
          disabled={archiveNowDisabled(state, id, older.unfinished === true)}
          onClick={() => void archiveNow(store, id)}
          className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded border border-gray-300 bg-white px-1.5 py-0.5 text-[11px] font-medium text-gray-700 hover:enabled:bg-gray-100 disabled:cursor-default disabled:opacity-50 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200 dark:hover:enabled:bg-gray-700"
        >
          <ReservedWidthLabel
            alternatives={['Archive', 'Archiving…']}
            text={archiving ? 'Archiving…' : 'Archive'}
          />
        </button>
      )}
    </li>
  );
}

export function ArchiveRow({ entry, archive }: { entry: DeviceEntry; archive: ArchiveInfo }) {
  const store = useRootStore();
  const state = useRootState();
  const copyId = archiveCopyId(archive);
  const selected = state.selectedBackupId === copyId;
  const buttons = archiveButtons(state, archive);
  const busy = buttons.export.busy || buttons.verify.busy || buttons.delete.busy;
  const open = () => {
    if (archive.connected) store.selectBackup(copyId);
    else store.update({ errorText: NOT_CONNECTED_CLICK });
  };
  const dim = selected ? 'text-(--vlm-on-select-dim)' : 'text-gray-500 dark:text-gray-400';
  return (
    <li
      data-archive-id={archive.id}
      data-copy-id={copyId}
      aria-current={selected ? 'true' : undefined}
      className={`${rowClass(selected)} ${archive.connected ? '' : 'opacity-60'}`}
      data-connected={archive.connected}
    >
      <button
        type="button"
        title={
          archive.connected
            ? "View this archive's messages"
            : "On a location that isn't connected. Reconnect the drive to open"
        }
        onClick={open}
        className={mainPart}
      >
        <span className="sr-only">{`${entry.name}: `}</span>
        <span className="flex items-center gap-1 pr-[68px] text-[13px]">
          {archive.encrypted && (
            <span role="img" aria-label="Encrypted: password required" className="shrink-0">
              <ClosedPadlockIcon />
            </span>
          )}
          <span className="truncate">
            {`${archiveDateText(archive.created_ms)} · ${formatBytes(archive.total_bytes)}`}
          </span>
        </span>
        <span className={`block truncate text-xs ${dim}`}>
          {archiveDetailText(
            archive,
            locationLabel(archive.location),
            hasCopyElsewhere(entry.archives, archive),
          )}
        </span>
      </button>
      <div
        className={`absolute top-0.5 right-1 flex gap-0.5 ${
          selected || busy ? '' : 'opacity-0 group-focus-within:opacity-100 group-hover:opacity-100'
        }`}
      >
        <RowIconButton
          name="Export"
          button={buttons.export}
          selected={selected}
          onClick={() => void exportArchiveToFile(store, archive, entry.name)}
        >
          {buttons.export.busy ? '…' : <ExportIcon />}
        </RowIconButton>
        <RowIconButton
          name="Verify"
          button={buttons.verify}
          selected={selected}
          onClick={() => void verifyArchiveIntegrity(store, archive)}
        >
          {buttons.verify.busy ? verifyLabel(state.verifyProgress, copyId) : <ShieldTickIcon />}
        </RowIconButton>
        <RowIconButton
          name="Delete"
          danger
          button={buttons.delete}
          selected={selected}
          onClick={() =>
            void deleteArchiveAfterConfirm(store, archive, isLastArchiveOnLocation(entry, archive))
          }
        >
          {buttons.delete.busy ? '…' : '✕'}
        </RowIconButton>
      </div>
    </li>
  );
}

interface RowIconButtonProps {
  name: string;
  button: IconButton;
  selected: boolean;
  danger?: boolean;
  onClick: () => void;
  children: React.ReactNode;
}

function RowIconButton({ name, button, selected, danger, onClick, children }: RowIconButtonProps) {
  const colour = selected
    ? 'text-(--vlm-on-select-dim) hover:enabled:text-(--vlm-on-select)'
    : `text-gray-500 dark:text-gray-400 ${
        danger
          ? 'hover:enabled:text-red-600 dark:hover:enabled:text-red-400'
          : 'hover:enabled:text-gray-900 dark:hover:enabled:text-gray-100'
      }`;
  return (
    <button
      type="button"
      aria-label={name}
      aria-busy={button.busy || undefined}
      title={button.tooltip}
      disabled={button.disabled}
      onClick={onClick}
      className={`inline-flex h-5 min-w-5 items-center justify-center rounded px-0.5 text-[10px] leading-none tabular-nums disabled:cursor-default ${
        // A button showing its own progress stays legible although it takes no second press.
        button.busy ? '' : 'disabled:opacity-40'
      } ${colour}`}
    >
      {children}
    </button>
  );
}
