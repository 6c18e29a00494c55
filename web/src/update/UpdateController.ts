// The page's one update object: the update found by the last check, and the
// busy and installed flags that make checks and installations exclusive.
// The shell's updater does the checking, downloading, verifying and
// installing; this only drives it and turns its events into a percentage.

import { getShell, type Host, type UpdateInfo } from '../shell/shellApi';

export const CHECK_TIMEOUT_MS = 15_000;

export interface FoundUpdate {
  version: string;
  notes: string;
}

export class UpdateController {
  private pending: UpdateInfo | null = null;
  private busyFlag = false;
  private installedFlag = false;

  constructor(private readonly host: () => Host | null = getShell) {}

  get busy(): boolean {
    return this.busyFlag;
  }

  /** Once true, stays true for the life of the page. */
  get installed(): boolean {
    return this.installedFlag;
  }

  /** Asks the updater for a newer release; none while busy, after an installation or outside a host. */
  async check(): Promise<FoundUpdate | null> {
    const host = this.host();
    if (this.busyFlag || this.installedFlag || !host) return null;
    this.busyFlag = true;
    try {
      const found = await host.updater.check(CHECK_TIMEOUT_MS);
      const previous = this.pending;
      this.pending = found;
      if (previous && previous.rid !== found?.rid) {
        // The old handle only holds memory in the shell; losing the close costs nothing.
        host.updater.close(previous.rid).catch(() => {});
      }
      return found ? { version: found.version, notes: found.body ?? '' } : null;
    } finally {
      this.busyFlag = false;
    }
  }

  /**
   * Downloads and installs the pending update. `onProgress` gets whole percentages
   * when the download's size is known (0 first, at most 99 until the installation
   * has completed), then 100.
   */
  async install(onProgress: (percent: number) => void): Promise<void> {
    if (this.installedFlag) return;
    if (this.busyFlag) throw new Error('An update operation is already running.');
    const host = this.host();
    if (!this.pending || !host) throw new Error('Check for updates before installing.');
    this.busyFlag = true;
    try {
      let total = 0;
      let received = 0;
      await host.updater.install(this.pending.rid, (event) => {
        if (event.event === 'Started') {
          total = event.data.contentLength ?? 0;
          received = 0;
          if (total > 0) onProgress(0);
        } else if (event.event === 'Progress') {
          received += event.data.chunkLength;
          if (total > 0) onProgress(Math.min(99, Math.round((received / total) * 100)));
        }
      });
      this.installedFlag = true;
      onProgress(100);
    } finally {
      this.busyFlag = false;
    }
  }

  /** Restarts the application into the installed update. */
  async relaunch(): Promise<void> {
    if (!this.installedFlag) throw new Error('Install the update before restarting.');
    const host = this.host();
    if (!host) throw new Error('Install the update before restarting.');
    await host.restart();
  }
}

/** The page's controller, made when the page loads. */
export const updateController = new UpdateController();
