// The welcome's amber box on Windows while Apple's USB driver is missing.
import { AppleDevicesAppLink, DriverInstallLink } from '../devices';

export function WindowsDriverNotice({ onRefresh }: { onRefresh: () => Promise<void> | void }) {
  return (
    <div className="mb-3 rounded border border-amber-400/50 bg-amber-50 px-4 py-3 text-[13px] leading-relaxed text-amber-900 dark:border-amber-400/25 dark:bg-amber-950/40 dark:text-amber-200">
      <span className="font-semibold">One-time Windows setup:</span> Windows needs Apple&apos;s USB
      driver to see your iOS device. <DriverInstallLink onInstalled={onRefresh} />. Downloads it
      straight from Apple, or get the free <AppleDevicesAppLink className="font-medium underline" />{' '}
      from the Microsoft Store.
    </div>
  );
}
