// A stand-in root view: hands over from the splash window and shows what the back end reports.
import { useEffect, useRef, useState } from 'react';
import {
  BusyOverlay,
  errorTextOf,
  invokeCommand,
  usePaletteKey,
  useThemeMode,
} from '../foundations';

interface AppInfo {
  name: string;
  version: string;
}

export function Root() {
  useThemeMode();
  usePaletteKey();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const handedOver = useRef(false);

  useEffect(() => {
    if (handedOver.current) return;
    handedOver.current = true;
    invokeCommand('finish_splash').catch(() => undefined);
    invokeCommand<AppInfo>('app_info').then(setInfo, (failure: unknown) =>
      setError(errorTextOf(failure)),
    );
  }, []);

  return (
    <div className="flex h-full flex-col bg-(--vlm-app-bg) text-(--vlm-app-fg)">
      <header className="vlm-navbar px-4 py-3">
        <h1 className="vlm-brand text-lg font-semibold">Velmarinth</h1>
      </header>
      <main className="p-4 text-sm">
        {info && (
          <pre id="app-info" className="font-mono">
            {JSON.stringify(info)}
          </pre>
        )}
        {error && (
          <p role="alert" className="text-red-600 dark:text-red-400">
            {error}
          </p>
        )}
      </main>
      <BusyOverlay />
    </div>
  );
}
