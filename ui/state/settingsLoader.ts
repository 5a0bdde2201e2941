// The encryption and Wi-Fi settings of the paired devices, asked in up to three passes 3000 ms
// apart; a device whose encryption query fails is asked again in the next pass.

export const SETTINGS_PASSES = 3;
export const SETTINGS_PASS_GAP_MS = 3000;

type Invoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

export interface DeviceSettings {
  encryption: Record<string, boolean>;
  wifi: Record<string, boolean>;
}

interface Answer {
  udid: string;
  encryption: boolean | null; // null: the query failed
  wifi: boolean | null; // null: unknown
}

export class DeviceSettingsLoader {
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly invoke: Invoke,
    private readonly apply: (settings: DeviceSettings) => void,
  ) {}

  /** Ends any run and starts afresh for `udids`. */
  start(udids: readonly string[]): void {
    this.stop();
    if (udids.length === 0) return;
    void this.run(this.generation, [...udids]);
  }

  /** Ends the run; answers still out are dropped when they arrive. */
  stop(): void {
    this.generation += 1;
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private async run(generation: number, pending: string[]): Promise<void> {
    for (let pass = 1; pass <= SETTINGS_PASSES && pending.length > 0; pass += 1) {
      if (pass > 1) {
        await new Promise<void>((resolve) => {
          this.timer = setTimeout(resolve, SETTINGS_PASS_GAP_MS);
        });
        if (generation !== this.generation) return;
      }
      const answers = await Promise.all(pending.map((udid) => this.ask(udid)));
      if (generation !== this.generation) return;
      const settings: DeviceSettings = { encryption: {}, wifi: {} };
      for (const answer of answers) {
        if (answer.encryption === null) continue;
        settings.encryption[answer.udid] = answer.encryption;
        if (answer.wifi !== null) settings.wifi[answer.udid] = answer.wifi;
      }
      if (Object.keys(settings.encryption).length > 0) this.apply(settings);
      pending = answers.filter((answer) => answer.encryption === null).map((answer) => answer.udid);
    }
  }

  private async ask(udid: string): Promise<Answer> {
    let encryption: boolean;
    try {
      encryption = Boolean(await this.invoke<boolean>('get_backup_encryption', { udid }));
    } catch {
      return { udid, encryption: null, wifi: null };
    }
    let wifi: boolean | null = null;
    try {
      wifi = Boolean(await this.invoke<boolean>('get_wifi_backups', { udid }));
    } catch {
      // Only the Wi-Fi value stays unknown.
    }
    return { udid, encryption, wifi };
  }
}
