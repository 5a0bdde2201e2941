// The public face of browser/: what other areas of the page may use.
export { ArchiveBrowser, type ScrollTarget } from './ArchiveBrowser';
export { SearchHitRow } from './search/SearchHitRow';
export { TitleText } from './TitleText';
export type { SearchHit } from './search/model';
export { NEWEST_FIRST } from './browserStore';
