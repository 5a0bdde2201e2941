// Apple's USB driver on Windows: the store page offered instead of our installer, and its texts.
import { openUrl } from '../foundations';

/** The Microsoft Store page of Apple's "Apple Devices" app, which brings the same driver. */
export const appleDevicesStorePage = 'https://apps.microsoft.com/detail/9np83lwlpz9k';

export const APPLE_DEVICES_APP_TOOLTIP = 'Open the Apple Devices app in the Microsoft Store';

export const DRIVER_NOT_ANSWERING =
  "The install finished but the driver isn't answering yet. It usually appears within a few seconds, and this screen will unlock on its own.";

/** What `install_apple_driver` answers when nothing had to be installed. */
export const ALREADY_INSTALLED = 'already';

export function openAppleDevicesStore(): void {
  // Nothing to tell the user when the system cannot open it.
  openUrl(appleDevicesStorePage).catch(() => undefined);
}
