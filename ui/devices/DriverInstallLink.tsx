// "Install it for me", inline in a sentence: runs the driver installation and says how it went.
import { useState } from 'react';
import { errorTextOf, invokeCommand } from '../foundations';
import { ALREADY_INSTALLED, APPLE_DEVICES_APP_TOOLTIP, openAppleDevicesStore } from './appleDriver';

type Phase = 'idle' | 'busy' | 'done' | 'present';

export const INSTALL_LINK_TOOLTIP =
  "Installs Apple's USB driver, through the Microsoft Store or downloaded from Apple. Either way it comes straight from Apple.";

export function DriverInstallLink({ onInstalled }: { onInstalled?: () => Promise<void> | void }) {
  const [phase, setPhase] = useState<Phase>('idle');
  const [error, setError] = useState<string | null>(null);

  const install = async () => {
    setError(null);
    setPhase('busy');
    let answer: unknown;
    try {
      answer = await invokeCommand<string>('install_apple_driver');
    } catch (failure) {
      setError(errorTextOf(failure));
      setPhase('idle');
      return;
    }
    setPhase(answer === ALREADY_INSTALLED ? 'present' : 'done');
    // The root's refresh reports its own failures.
    await Promise.resolve(onInstalled?.()).catch(() => undefined);
  };

  if (phase === 'done' || phase === 'present') {
    return (
      <span className="font-medium">
        {phase === 'done'
          ? 'Driver installed ✓. Connect your iOS device and Refresh.'
          : 'The driver is already installed. Connect your iOS device and Refresh.'}
      </span>
    );
  }
  const busy = phase === 'busy';
  return (
    <>
      <button
        type="button"
        title={INSTALL_LINK_TOOLTIP}
        disabled={busy}
        onClick={() => void install()}
        className="inline font-medium underline hover:no-underline disabled:opacity-60"
      >
        {busy
          ? 'Installing… this can take a few minutes (approve the Windows prompt if one appears)'
          : 'Install it for me'}
      </button>
      {error !== null && <span className="ml-1.5 text-red-700 dark:text-red-400">{error}</span>}
    </>
  );
}

/** "Apple Devices app", inline in a sentence: opens its page in the Microsoft Store. */
export function AppleDevicesAppLink({ className }: { className: string }) {
  return (
    <button
      type="button"
      title={APPLE_DEVICES_APP_TOOLTIP}
      onClick={openAppleDevicesStore}
      className={className}
    >
      Apple Devices app
    </button>
  );
}
