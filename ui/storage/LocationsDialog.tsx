// The "Storage locations" dialog: every location with its state, and where each phone backs up.
import { PathLabel, dialogAttributes, shortenHomePath, useDialogFocusTrap } from '../foundations';
import type { LocationStatus } from '../records';
import { NotConnectedBadge } from './StorageFooter';
import { deviceOptionLabel, locationFreeLine } from './storageText';

export interface LocationsDialogProps {
  locations: LocationStatus[];
  devices: { udid: string; name: string }[];
  deviceLocations: Record<string, string>;
  onClose: () => void;
  onAdd: () => void;
  onSetDefault: (root: string) => void;
  onForget: (root: string) => void;
  onSetDeviceLocation: (udid: string, root: string | null) => void;
}

const smallButton =
  'min-h-6 shrink-0 rounded border border-(--vlm-side-border) px-2 py-0.5 text-xs';

export function LocationsDialog(props: LocationsDialogProps) {
  const { locations, devices, deviceLocations, onClose } = props;
  const panel = useDialogFocusTrap<HTMLDivElement>(onClose);
  const perPhone = locations.length >= 2 && devices.length >= 1;
  return (
    <div className="fixed inset-0 z-50 vlm-overlay bg-black/30">
      <div
        ref={panel}
        {...dialogAttributes('Storage locations')}
        className="max-h-[90vh] w-full max-w-[512px] overflow-y-auto rounded-lg bg-(--vlm-app-bg) p-5 text-(--vlm-app-fg) shadow-xl"
      >
        <div className="flex items-center justify-between">
          <h2 className="text-lg font-bold">Storage locations</h2>
          <button
            type="button"
            title="Close"
            aria-label="Close"
            onClick={onClose}
            className="inline-flex size-6 shrink-0 items-center justify-center rounded hover:bg-(--vlm-select-bg)/30"
          >
            ✕
          </button>
        </div>
        <p className="mt-2 text-sm">
          Your archives are kept across every location below. New backups go to the{' '}
          <span className="font-medium">default</span>. A disconnected drive stays listed and its
          archives come back when you reconnect it.
        </p>
        {locations.length === 0 ? (
          <p className="mt-3 text-sm text-gray-500">No locations yet. Add one below.</p>
        ) : (
          <ul className="mt-3 space-y-2">
            {locations.map((location) => (
              <LocationRow key={location.root} location={location} {...props} />
            ))}
          </ul>
        )}
        {perPhone && (
          <section className="mt-4 border-t border-(--vlm-side-border) pt-3">
            <h3 className="text-sm font-semibold">Where each phone backs up</h3>
            <p className="text-xs text-gray-500">
              A phone&apos;s new backups go to its own location; the rest follow the default.
            </p>
            <ul className="mt-2 space-y-1">
              {devices.map((device) => (
                <li key={device.udid} className="flex items-center gap-2">
                  <span className="min-w-0 flex-1 truncate text-sm" title={device.name}>
                    {device.name}
                  </span>
                  <select
                    aria-label={`Location for ${device.name}`}
                    className="rounded border border-(--vlm-side-border) bg-transparent text-xs"
                    value={deviceLocations[device.udid] ?? ''}
                    onChange={(event) =>
                      props.onSetDeviceLocation(device.udid, event.target.value || null)
                    }
                  >
                    <option value="">Default</option>
                    {locations.map((location) => (
                      <option key={location.root} value={location.root}>
                        {deviceOptionLabel(location)}
                      </option>
                    ))}
                  </select>
                </li>
              ))}
            </ul>
          </section>
        )}
        <div className="mt-4 flex justify-between">
          <button type="button" className={smallButton} onClick={props.onAdd}>
            + Add a location…
          </button>
          <button
            type="button"
            className="vlm-cta rounded px-4 py-1 text-sm font-medium"
            onClick={onClose}
          >
            Done
          </button>
        </div>
      </div>
    </div>
  );
}

function LocationRow({
  location,
  onSetDefault,
  onForget,
}: { location: LocationStatus } & LocationsDialogProps) {
  return (
    <li
      aria-label={location.root}
      className="flex items-center gap-2 rounded border border-(--vlm-side-border) p-2"
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1">
          <PathLabel path={location.root} className="font-mono text-xs" />
          {location.is_default && (
            <span className="shrink-0 rounded bg-(--vlm-select-bg) px-1 text-[10px] text-(--vlm-on-select) uppercase">
              Default
            </span>
          )}
          {!location.connected && <NotConnectedBadge />}
        </div>
        <div className="text-[11px] text-gray-500">{locationFreeLine(location)}</div>
      </div>
      {location.connected && !location.is_default && (
        <button
          type="button"
          className={smallButton}
          title="New backups + archives will go here"
          aria-label={`Make default ${shortenHomePath(location.root)}`}
          onClick={() => onSetDefault(location.root)}
        >
          Make default
        </button>
      )}
      <button
        type="button"
        className={smallButton}
        title="Stop tracking this location. Files on the drive are left untouched"
        aria-label={`Forget ${shortenHomePath(location.root)}`}
        onClick={() => onForget(location.root)}
      >
        Forget
      </button>
    </li>
  );
}
