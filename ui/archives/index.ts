// The public face of archives/: what other areas of the page may use.
export { ArchiveRows } from './ArchiveRows';
export { ArchivingState } from './ArchivingState';
export { ImportArchiveBar } from './ImportArchiveBar';
export { archiveNow } from './actions';
export { archiveNowDisabled, showsLatestSync } from './rowRules';
