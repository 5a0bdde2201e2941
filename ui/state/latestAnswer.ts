// Requests sent together may answer in any order. Each list counts its requests, and an answer
// older than one already applied is dropped, so a slow listing cannot bring back a deleted archive.

export type ListName =
  | 'devices'
  | 'storageInfo'
  | 'archives'
  | 'strayArchives'
  | 'knownBackups'
  | 'locations'
  | 'deviceLocations'
  | 'groups';

export class LatestAnswer {
  private readonly issued = new Map<ListName, number>();
  private readonly applied = new Map<ListName, number>();

  /** Numbers a new request of `list`. */
  issue(list: ListName): number {
    const ticket = (this.issued.get(list) ?? 0) + 1;
    this.issued.set(list, ticket);
    return ticket;
  }

  /** True when the answer to `ticket` may be applied; it then becomes the newest applied one. */
  accept(list: ListName, ticket: number): boolean {
    if (ticket <= (this.applied.get(list) ?? 0)) return false;
    this.applied.set(list, ticket);
    return true;
  }
}
