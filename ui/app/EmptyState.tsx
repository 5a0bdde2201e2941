// The main pane when nothing is selected: drive missing, backing up, no backup yet, or no selection.
import { PathLabel, ReservedWidthLabel } from '../foundations';
import { firstPairedDevice, useRootState, useRootStore } from '../state';
import type { MainPaneContent } from './mainPane';
import { PhoneOutline } from './PhoneOutline';
import { ArchivingState } from '../archives';
import { BackingUpState } from '../backup';
import { DeviceSearchHintsSlot, PairingPanel } from '../devices';

type EmptyKind = Extract<
  MainPaneContent['kind'],
  'driveMissing' | 'backingUp' | 'noBackup' | 'noSelection'
>;

export function EmptyState({ kind }: { kind: EmptyKind }) {
  return (
    <div className="flex h-full flex-col items-center justify-center px-6 pb-24 text-center">
      <PhoneOutline />
      {kind === 'driveMissing' && <DriveMissing />}
      {kind === 'backingUp' && <BackingUpState />}
      {kind === 'backingUp' && <ArchivingState />}
      {kind === 'noBackup' && <NoBackup />}
      {kind === 'noSelection' && (
        <>
          <Heading>No Archive Selected</Heading>
          <Line>Select an archive on the left to view its messages.</Line>
        </>
      )}
    </div>
  );
}

function Heading({ children }: { children: string }) {
  return <h2 className="mt-4 text-lg font-semibold">{children}</h2>;
}

function Line({ children }: { children: string }) {
  return <p className="mt-2 max-w-md text-sm text-gray-500 dark:text-gray-400">{children}</p>;
}

function DriveMissing() {
  const store = useRootStore();
  const { storageInfo, scanning } = useRootState();
  return (
    <>
      <Heading>Archive Drive Not Connected</Heading>
      <Line>Velmarinth stores your archives at</Line>
      <PathLabel path={storageInfo?.path ?? ''} className="mt-1 max-w-full font-mono text-sm" />
      <Line>
        That location isn&apos;t available right now. Connect the drive that holds your archives,
        then check again. Nothing has been deleted.
      </Line>
      <button
        type="button"
        title="Look for the archive drive again"
        disabled={scanning}
        onClick={() => void store.refresh()}
        className="vlm-cta mt-4 rounded px-4 py-1.5 text-sm font-medium disabled:opacity-60"
      >
        <ReservedWidthLabel
          alternatives={['Check Again', 'Checking…']}
          text={scanning ? 'Checking…' : 'Check Again'}
        />
      </button>
    </>
  );
}

function NoBackup() {
  const { devices, trustState } = useRootState();
  const paired = firstPairedDevice(devices);
  return (
    <>
      <Heading>No Backup Loaded</Heading>
      <Line>Click on Back Up &amp; Archive</Line>
      <Line>
        Velmarinth backs up your iOS device directly and saves a timestamped archive of your
        messages every time.
      </Line>
      {paired && (
        <p className="mt-4 flex items-center gap-2 text-sm">
          <span aria-hidden="true" className="size-2 rounded-full bg-green-500" />
          <span>
            {`${paired.name || 'Your iOS device'} is connected. Click Back Up & Archive above.`}
          </span>
        </p>
      )}
      {!paired && devices.length > 0 && <PairingPanel trustState={trustState} />}
      {devices.length === 0 && <DeviceSearchHintsSlot />}
    </>
  );
}
