// The public face of print/: what other areas of the page may use.
export { PrintArea } from './PrintArea';
export {
  composeCsvExport,
  composeTextExport,
  deletedOmittedTrailer,
  exportableMessages,
} from './compose';
export {
  emptyPrintMedia,
  preparePrintMedia,
  type PrintMedia,
  waitForPrintImages,
} from './printMedia';
export { setPrintOverride, usePrintOverride } from './printOverride';
export { estimatePrintPages, isLargePrint } from './printPages';
