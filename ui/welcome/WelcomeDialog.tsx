// The first-run welcome: Connect, Trust and Back up, with the archive folder and the appearance.
import { useEffect, useRef, useState } from 'react';
import {
  dialogAttributes,
  invokeCommand,
  paletteNames,
  ReservedWidthLabel,
  PathLabel,
  ThemeToggle,
  useDialogFocusTrap,
  type PaletteKey,
  platform,
  type ThemeMode,
} from '../foundations';
import { InlineCode, SetupTips, TrustIllustration, pairingText } from '../devices';
import type { DeviceInfo, StorageInfo } from '../records';
import {
  currentStep,
  deviceOptionLabel,
  selectedDevice,
  STEP_NAMES,
  step3Text,
  type Step,
  type StorageEstimate,
} from './welcomeModel';
import { WindowsDriverNotice } from './WindowsDriverNotice';
import logoUrl from '../images/logo.png';

export interface ConnectedWelcomeDialogProps {
  devices: DeviceInfo[];
  storage: StorageInfo | null;
  backingUp: boolean;
  theme: ThemeMode;
  onSetTheme: (mode: ThemeMode) => void;
  palette: PaletteKey;
  onSetPalette: (key: PaletteKey) => void;
  driverMissing: boolean;
  trustState: string;
  onRefresh: () => void;
  onBackup: (udid: string) => void;
  onCancel: () => void;
}

export const SCANNING_TAIL_MS = 550;

export interface WelcomeDialogProps extends Omit<ConnectedWelcomeDialogProps, 'onRefresh'> {
  /** The root's refresh; "Scanning…" lasts until it ends, and a moment more. */
  onRefresh: () => Promise<void> | void;
  onChooseStorage: () => void;
  /** An archive is being made: a backup would have to wait for it. */
  archiving?: boolean;
  /** The driver gate lies over the dialog: the keyboard, Escape included, belongs to the gate. */
  covered?: boolean;
}

export function WelcomeDialog(props: WelcomeDialogProps) {
  const { devices, storage, backingUp, archiving = false, onCancel } = props;
  const [chosenUdid, setChosenUdid] = useState<string | null>(null);
  const selected = selectedDevice(devices, chosenUdid);
  const step = currentStep(devices, selected);
  const estimate = useEstimate(selected?.udid ?? null);
  const panel = useDialogFocusTrap<HTMLDivElement>(onCancel, !props.covered);
  const paired = devices.filter((device) => device.paired);

  return (
    <div data-layer="dialogs" className="fixed inset-0 z-50 overflow-y-auto px-6 pt-10 pb-6">
      <div
        ref={panel}
        {...dialogAttributes('Welcome to Velmarinth')}
        className="mx-auto flex min-h-[560px] w-full max-w-[42rem] flex-col rounded-md border border-black/15 bg-gray-100 px-7 pt-6 pb-5 text-gray-900 shadow-lg dark:border-white/10 dark:bg-gray-900 dark:text-gray-100"
      >
        {/* A fixed size without the page-wide max-width of 100%: WebKit otherwise left this
            image 0 px wide on a first start. */}
        <img src={logoUrl} alt="Velmarinth" className="mx-auto mt-2 mb-7 size-24 max-w-none" />
        <p className="mb-6 text-center text-[15px] leading-relaxed text-gray-600 dark:text-gray-300">
          Back up your iPhone or iPad and keep a timestamped, searchable archive of every
          conversation on this computer. Three steps to your first archive:
        </p>
        {platform().isWindows && props.driverMissing && (
          <WindowsDriverNotice onRefresh={props.onRefresh} />
        )}
        <div className="rounded-md border border-gray-300 bg-white px-5 pt-4 pb-5 dark:border-gray-700 dark:bg-gray-800">
          <StepBar step={step} />
          <div className="mt-4 min-h-[136px]">
            {step === 1 && <ConnectStep onRefresh={props.onRefresh} />}
            {step === 2 && <TrustStep trustState={props.trustState} />}
            {step === 3 && selected && (
              <ReadyStep
                selected={selected}
                paired={paired}
                estimate={estimate}
                onChoose={setChosenUdid}
              />
            )}
          </div>
        </div>
        <SettingsRow {...props} />
        <div className="mt-auto flex justify-end gap-2 pt-6">
          <button
            type="button"
            title="Close this welcome screen. Open it again with a backup any time"
            onClick={onCancel}
            className="rounded border border-gray-300 bg-white px-4 py-1.5 text-sm hover:bg-gray-50 dark:border-gray-600 dark:bg-gray-700 dark:hover:bg-gray-600"
          >
            Cancel
          </button>
          <button
            type="button"
            title={
              storage
                ? "Copy this device's messages to your computer and save them as an archive"
                : 'Choose a folder for your archives first'
            }
            disabled={!selected || !storage || backingUp || archiving}
            onClick={() => selected && props.onBackup(selected.udid)}
            className="vlm-cta rounded px-4 py-1.5 text-sm font-semibold text-white shadow-sm disabled:opacity-50"
          >
            <ReservedWidthLabel
              alternatives={['Backing up…', 'Back Up & Archive']}
              text={backingUp ? 'Backing up…' : 'Back Up & Archive'}
            />
          </button>
        </div>
      </div>
    </div>
  );
}

/** The selected device's estimate; an answer for a device no longer selected is dropped. */
function useEstimate(udid: string | null): StorageEstimate | null {
  const [answer, setAnswer] = useState<{ udid: string; estimate: StorageEstimate | null } | null>(
    null,
  );
  useEffect(() => {
    if (udid === null) return;
    let current = true;
    invokeCommand<StorageEstimate | null>('estimate_backup_space', { udid }).then(
      (estimate) => {
        if (current) setAnswer({ udid, estimate });
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [udid]);
  return answer?.udid === udid ? answer.estimate : null;
}

function StepBar({ step }: { step: Step }) {
  return (
    <ol aria-label="Setup progress" className="flex items-center gap-3">
      {STEP_NAMES.map((name, index) => {
        const number = index + 1;
        const done = number < step;
        const current = number === step;
        return (
          <li
            key={name}
            aria-current={current ? 'step' : undefined}
            className={`flex items-center gap-3 ${index > 0 ? 'flex-1' : ''}`}
          >
            {index > 0 && (
              <span
                aria-hidden="true"
                className={`h-px flex-1 ${
                  done || current ? 'bg-(--vlm-accent)' : 'bg-gray-200 dark:bg-gray-700'
                }`}
              />
            )}
            <span className="flex items-center gap-2">
              <span
                className={`flex size-6 items-center justify-center rounded-full text-xs font-semibold ${
                  done
                    ? 'bg-(--vlm-accent) text-white'
                    : current
                      ? 'border-2 border-(--vlm-accent) text-(--vlm-accent)'
                      : 'border border-gray-300 text-gray-400 dark:border-gray-600 dark:text-gray-500'
                }`}
              >
                {done ? '✓' : number}
              </span>
              <span
                className={`text-sm ${
                  done
                    ? 'font-medium text-gray-500 dark:text-gray-400'
                    : current
                      ? 'font-semibold'
                      : 'text-gray-400 dark:text-gray-500'
                }`}
              >
                {name}
              </span>
            </span>
          </li>
        );
      })}
    </ol>
  );
}

function ConnectStep({ onRefresh }: { onRefresh: WelcomeDialogProps['onRefresh'] }) {
  const [scanning, setScanning] = useState(false);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const refresh = async () => {
    if (running.current) return;
    running.current = true;
    setScanning(true);
    try {
      await onRefresh();
    } finally {
      // "Scanning…" stays a moment after a quick refresh, so the press is seen.
      setTimeout(() => {
        running.current = false;
        if (mounted.current) setScanning(false);
      }, SCANNING_TAIL_MS);
    }
  };
  return (
    <>
      <div className="flex items-center justify-between gap-3">
        <p className="flex items-center gap-2 text-sm text-gray-600 dark:text-gray-400">
          <span
            aria-hidden="true"
            className="size-2 animate-pulse rounded-full bg-(--vlm-accent)"
          />
          Looking for your iOS device… plug it in with a USB cable.
        </p>
        <button
          type="button"
          title="Scan again for connected iOS devices"
          disabled={scanning}
          onClick={() => void refresh()}
          className="shrink-0 rounded border border-gray-300 bg-white px-3 py-1 text-sm disabled:opacity-60 dark:border-gray-600 dark:bg-gray-700"
        >
          <ReservedWidthLabel
            alternatives={['Scanning…', 'Refresh']}
            text={scanning ? 'Scanning…' : 'Refresh'}
          />
        </button>
      </div>
      <SetupTips className="mt-3" />
      {platform().isLinux && (
        <p className="mt-2 text-xs text-gray-500">
          Linux also needs the <InlineCode>usbmuxd</InlineCode> service:{' '}
          <InlineCode>sudo apt install usbmuxd</InlineCode> (or dnf / pacman), then reconnect.
        </p>
      )}
    </>
  );
}

function TrustStep({ trustState }: { trustState: string }) {
  const text = pairingText(trustState);
  return (
    <div className="flex items-center gap-5">
      <span className="shrink-0 text-gray-400 dark:text-gray-500">
        <TrustIllustration height={96} />
      </span>
      <div>
        <p className="text-sm font-medium">{text.title}</p>
        <p className="mt-1 text-sm text-gray-500 dark:text-gray-400">
          {`${text.body} This step completes here automatically.`}
        </p>
      </div>
    </div>
  );
}

interface ReadyStepProps {
  selected: DeviceInfo;
  paired: DeviceInfo[];
  estimate: StorageEstimate | null;
  onChoose: (udid: string) => void;
}

function ReadyStep({ selected, paired, estimate, onChoose }: ReadyStepProps) {
  return (
    <div className="flex min-h-[136px] flex-col justify-center">
      <p className="flex items-center gap-2 text-[15px] font-medium text-green-700 dark:text-green-400">
        <span aria-hidden="true" className="size-2 rounded-full bg-green-500" />
        {`${selected.name || 'Your iOS device'} is connected and ready.`}
      </p>
      {paired.length > 1 && (
        <div className="mt-3 flex items-center gap-2">
          <label htmlFor="onboard-device" className="text-sm font-medium">
            Device to back up
          </label>
          <select
            id="onboard-device"
            value={selected.udid}
            onChange={(event) => onChoose(event.target.value)}
            className="min-w-0 flex-1 rounded border border-gray-300 bg-white px-2 py-1 text-sm dark:border-gray-600 dark:bg-gray-700"
          >
            {paired.map((device) => (
              <option key={device.udid} value={device.udid}>
                {deviceOptionLabel(device)}
              </option>
            ))}
          </select>
        </div>
      )}
      <p className="mt-2 text-sm text-gray-500">{step3Text(estimate, selected)}</p>
    </div>
  );
}

function SettingsRow(props: WelcomeDialogProps) {
  const { storage } = props;
  return (
    <div className="mt-4 flex flex-wrap items-center justify-between gap-x-6 gap-y-2 border-t border-gray-200 pt-4 text-sm dark:border-gray-700">
      <div className="flex min-w-0 items-center gap-2">
        <span className="text-gray-500 dark:text-gray-400">Archives:</span>
        {storage ? (
          <PathLabel path={storage.path} className="max-w-64 font-mono text-xs" />
        ) : (
          <span className="font-medium text-amber-600 dark:text-amber-400">choose a folder</span>
        )}
        <button
          type="button"
          title="Pick the folder where your archives are stored"
          onClick={props.onChooseStorage}
          className="font-medium text-(--vlm-link) hover:underline"
        >
          {storage ? 'Change…' : 'Choose…'}
        </button>
      </div>
      <div className="flex items-center gap-2">
        <span className="text-gray-500 dark:text-gray-400">Appearance:</span>
        <select
          aria-label="Theme"
          value={props.palette}
          onChange={(event) => props.onSetPalette(event.target.value as PaletteKey)}
          className="rounded border border-gray-300 bg-white px-1.5 py-0.5 text-sm dark:border-gray-600 dark:bg-gray-700"
        >
          {paletteNames.map(({ key, name }) => (
            <option key={key} value={key}>
              {name}
            </option>
          ))}
        </select>
        <ThemeToggle mode={props.theme} onChange={props.onSetTheme} />
      </div>
    </div>
  );
}
