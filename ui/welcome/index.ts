// The public face of welcome/: what other areas of the page may use.
export { ConnectedWelcomeDialog } from './WelcomeDialogSlot';
export type { ConnectedWelcomeDialogProps } from './WelcomeDialog';
