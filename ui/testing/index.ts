// The public face of testing/: the helpers the Vitest suites of every area share.
export { allButtons, type ButtonMatch, getButton, queryButton } from './buttons';
export { render, type Rendered, settle } from './render';
export {
  appCommands,
  archive,
  deferred,
  type Deferred,
  device,
  known,
  rootHost,
  STORAGE,
} from './rootHost';
export { BACKUP, emitSummary, flush, NOW, summaryHost, ZONE } from './summaryHost';
