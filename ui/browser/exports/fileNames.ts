// File names offered and reported by the exports.

/** The title with the characters file systems refuse replaced by "-". */
export function safeFileName(title: string): string {
  return title.replace(/[\\/:*?"<>|]/g, '-');
}

/** The last component of a chosen path, whichever separator it uses. */
export function savedFileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/**
 * Names unique within one run, compared without case: on FAT and exFAT drives "MOM" would
 * otherwise silently replace "Mom".
 */
export class UniqueNames {
  private readonly used = new Set<string>();

  take(name: string): string {
    let candidate = name;
    for (let n = 2; this.used.has(candidate.toLowerCase()); n += 1) candidate = `${name} (${n})`;
    this.used.add(candidate.toLowerCase());
    return candidate;
  }
}
