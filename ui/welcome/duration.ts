// How long a first backup usually takes, from the bytes to copy and the connection.
const USB_BYTES_PER_SECOND = 20_000_000;
const WIFI_BYTES_PER_SECOND = 5_000_000;

export function firstBackupDurationText(bytes: number, network: boolean): string {
  const minutes = bytes / (network ? WIFI_BYTES_PER_SECOND : USB_BYTES_PER_SECOND) / 60;
  if (minutes < 8) return 'about 5 minutes';
  // Halves round up: 12.5 minutes reads as 15.
  if (minutes < 75) return `about ${Math.floor(minutes / 5 + 0.5) * 5} minutes`;
  const hours = Math.floor(minutes / 30 + 0.5) / 2;
  return `about ${hours.toLocaleString()} hours`;
}
