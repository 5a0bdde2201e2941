// The main pane's guidance while no device trusts this computer: the pairing panel, and the
// search hints when nothing is connected. The welcome dialog reuses the tips.
import type { ReactNode } from 'react';
import { isLinux, isWindows } from '../foundations';
import { AppleDevicesAppLink, DriverInstallLink } from './DriverInstallLink';
import { CablePlugIcon, LaptopIcon, PhoneQuestionIcon, TrustIllustration } from './icons';
import { pairingText } from './pairingText';

const HINTS = [
  {
    Icon: PhoneQuestionIcon,
    title: 'Tap Trust on the device',
    body: 'The "Trust This Computer?" question appears on the iPhone or iPad itself, and asks for the device\'s passcode.',
    shortTitle: 'Trust is on the phone',
    shortBody: 'The prompt appears on the device and wants its passcode.',
  },
  {
    Icon: CablePlugIcon,
    title: 'Use a data cable',
    body: 'Some cables only charge. The cable that came with your device always carries data.',
    shortTitle: 'Use a data cable',
    shortBody: 'Some cables only charge. The one that came with it works.',
  },
  {
    Icon: LaptopIcon,
    title: 'Plug in directly',
    body: 'Connect straight to a port on the computer, not through a hub, monitor, or keyboard.',
    shortTitle: 'Plug in directly',
    shortBody: 'Not through a hub, monitor, or keyboard.',
  },
] as const;

function PulseLine({ children }: { children: string }) {
  return (
    <p className="mt-3 flex items-center justify-center gap-2 text-sm text-gray-500 dark:text-gray-400">
      <span aria-hidden="true" className="size-2 animate-pulse rounded-full bg-(--vlm-accent)" />
      <span>{children}</span>
    </p>
  );
}

export function InlineCode({ children }: { children: ReactNode }) {
  return (
    <code className="rounded bg-gray-100 px-1 py-0.5 font-mono text-[0.9em] dark:bg-gray-800">
      {children}
    </code>
  );
}

export function PairingPanel({ trustState }: { trustState: string }) {
  const { title, body } = pairingText(trustState);
  return (
    <div className="mx-auto mt-4 flex max-w-sm flex-col items-center">
      <span className="text-gray-400 dark:text-gray-500">
        <TrustIllustration height={112} />
      </span>
      <h3 className="mt-4 text-xl font-bold">{title}</h3>
      <p className="mt-2 text-[15px] text-gray-600 dark:text-gray-400">{body}</p>
      <PulseLine>It appears here automatically once trusted.</PulseLine>
    </div>
  );
}

export function TrustGuide() {
  return (
    <div className="mx-auto mt-5 max-w-sm text-left">
      <h3 className="text-xs font-semibold tracking-wider text-gray-500 uppercase dark:text-gray-400">
        Don&apos;t see your device?
      </h3>
      <ul className="mt-2 flex flex-col gap-3">
        {HINTS.map(({ Icon, title, body }) => (
          <li key={title} className="flex gap-3">
            <Icon />
            <p className="text-sm">
              <span className="font-medium">{title}.</span>{' '}
              <span className="text-gray-500 dark:text-gray-400">{body}</span>
            </p>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function SetupTips({ className = '' }: { className?: string }) {
  return (
    <ul className={`grid grid-cols-3 gap-3 ${className}`}>
      {HINTS.map(({ Icon, shortTitle, shortBody }) => (
        <li
          key={shortTitle}
          className="flex flex-col items-start gap-1 rounded-md bg-gray-50 px-3 py-2.5 text-left dark:bg-gray-900/50"
        >
          <Icon />
          <span className="text-xs font-semibold">{shortTitle}</span>
          <span className="text-xs leading-tight text-gray-500 dark:text-gray-400">
            {shortBody}
          </span>
        </li>
      ))}
    </ul>
  );
}

/** Windows without Apple's USB driver sees no device at all: offer the driver first. */
function WindowsDriverHint({ onInstalled }: { onInstalled?: () => Promise<void> | void }) {
  return (
    <p className="mt-2 text-[15px] text-gray-600 dark:text-gray-400">
      On Windows, your iOS device also needs Apple&apos;s USB driver.{' '}
      <DriverInstallLink onInstalled={onInstalled} />, or install the{' '}
      <AppleDevicesAppLink className="font-medium text-(--vlm-link) hover:underline" /> from the
      Microsoft Store, then reconnect.
    </p>
  );
}

export interface DeviceSearchHintsProps {
  driverMissing: boolean;
  /** The root's refresh, run after the driver was installed from the Windows paragraph. */
  onDriverInstalled?: () => Promise<void> | void;
}

export function DeviceSearchHints({ driverMissing, onDriverInstalled }: DeviceSearchHintsProps) {
  return (
    <div>
      <p className="mt-2 text-[15px] text-gray-600 dark:text-gray-400">
        Connect your iOS device with a USB cable.
      </p>
      <PulseLine>Looking for your iOS device… it&apos;ll appear here automatically.</PulseLine>
      <TrustGuide />
      {isLinux() && (
        <p className="mt-2 text-[15px] text-gray-600 dark:text-gray-400">
          On Linux, Velmarinth needs the <InlineCode>usbmuxd</InlineCode> service. Install it with{' '}
          <InlineCode>sudo apt install usbmuxd</InlineCode> (Fedora: dnf, Arch: pacman), then
          reconnect.
        </p>
      )}
      {isWindows() && driverMissing && <WindowsDriverHint onInstalled={onDriverInstalled} />}
    </div>
  );
}
