// What the page says for each trust state of a device that does not yet trust this computer.

export interface PairingText {
  title: string;
  body: string;
}

export function pairingText(state: string): PairingText {
  switch (state) {
    case 'locked':
      return {
        title: 'Unlock Your Device',
        body: 'Your device is connected but locked. Unlock it with its passcode, and the Trust question appears on its screen.',
      };
    case 'prompt':
      return {
        title: 'The Trust Prompt Is on Your Device',
        body: 'Look at the device: it\'s asking "Trust This Computer?" right now. Tap Trust, then enter the device\'s passcode on the device.',
      };
    case 'denied':
      return {
        title: "Don't Trust Was Tapped",
        body: 'No problem. Unplug the cable, plug it back in, and tap Trust this time. Nothing was changed on the device.',
      };
    default:
      return {
        title: 'Almost There: Tap Trust',
        body: "Your iOS device is connected. Unlock it, tap Trust when it asks about this computer, and enter the device's passcode on the device.",
      };
  }
}

/** The chip an untrusted device shows in the sidebar. */
export function trustChipText(state: string): string {
  if (state === 'locked') return 'Unlock';
  if (state === 'denied') return 'Replug';
  return 'Tap Trust';
}
