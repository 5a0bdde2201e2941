// Windows without Apple's USB driver: covers the window with the offer to install it.
import { useState } from 'react';
import {
  dialogAttributes,
  errorTextOf,
  invokeCommand,
  ReservedWidthLabel,
  useDialogFocusTrap,
} from '../foundations';
import logoUrl from '../images/logo.png';
import {
  APPLE_DEVICES_APP_TOOLTIP,
  DRIVER_NOT_ANSWERING,
  openAppleDevicesStore,
} from './appleDriver';

export interface AppleDriverGateProps {
  onDetected: () => void;
  onDismiss: () => void;
}

export function AppleDriverGate({ onDetected, onDismiss }: AppleDriverGateProps) {
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The installation cannot be stopped from here, so Escape waits for it.
  const panel = useDialogFocusTrap<HTMLDivElement>(() => {
    if (!installing) onDismiss();
  });

  const install = async () => {
    setError(null);
    setInstalling(true);
    try {
      await invokeCommand<string>('install_apple_driver');
      const present = await invokeCommand<boolean>('apple_driver_present');
      if (present === true) onDetected();
      else setError(DRIVER_NOT_ANSWERING);
    } catch (failure) {
      setError(errorTextOf(failure));
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div data-layer="dialogs" className="fixed inset-0 z-50 vlm-overlay bg-black/50 px-6">
      <div
        ref={panel}
        {...dialogAttributes("Install Apple's USB driver")}
        className="w-full max-w-[32rem] rounded-md border border-black/15 bg-gray-100 px-7 py-6 text-gray-900 shadow-lg dark:border-white/10 dark:bg-gray-900 dark:text-gray-100"
      >
        <img src={logoUrl} alt="Velmarinth" className="mx-auto mt-1 mb-5 size-16 max-w-none" />
        <h2 className="text-center text-lg font-bold">One-time Windows setup</h2>
        <p className="mt-3 text-sm leading-relaxed">
          Windows needs Apple&apos;s USB driver to see your iOS device. Without it, Velmarinth
          can&apos;t reach your iPhone or iPad to back it up. Install it once and you&apos;re set.
          It comes straight from Apple.
        </p>
        <div className="mt-5 text-center">
          <button
            type="button"
            disabled={installing}
            onClick={() => void install()}
            className="vlm-cta rounded px-6 py-2 text-sm font-medium text-white disabled:opacity-60"
          >
            <ReservedWidthLabel
              alternatives={['Installing…', 'Install the driver']}
              text={installing ? 'Installing…' : 'Install the driver'}
            />
          </button>
        </div>
        {error !== null ? (
          <p className="mt-3 text-center text-[13px] text-red-700 dark:text-red-400">{error}</p>
        ) : (
          <p
            aria-hidden={!installing}
            className={`mt-3 text-center text-[13px] text-gray-500 ${installing ? '' : 'invisible'}`}
          >
            Usually well under a minute. Approve the Windows prompt if one appears.
          </p>
        )}
        <p className="mt-5 text-center text-[13px] leading-relaxed text-gray-500">
          Prefer to do it yourself? Get the free{' '}
          <button
            type="button"
            title={APPLE_DEVICES_APP_TOOLTIP}
            disabled={installing}
            onClick={openAppleDevicesStore}
            className="font-medium underline disabled:no-underline disabled:opacity-50"
          >
            Apple Devices app
          </button>{' '}
          from the Microsoft Store. Velmarinth unlocks automatically once the driver is detected.
        </p>
        <div className="mt-4 border-t border-gray-200 pt-3 text-center dark:border-gray-800">
          <button
            type="button"
            title="Skip the driver. You can still open and export existing archives"
            disabled={installing}
            onClick={onDismiss}
            className="text-[13px] font-medium text-gray-500 hover:underline"
          >
            Not now, just work with existing archives
          </button>
        </div>
      </div>
    </div>
  );
}
