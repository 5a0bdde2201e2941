// Where "Export all" gets each conversation's file text. The CSV and plain-text compositions
// belong to the conversation exports, which are not in the page yet; until they are, an export
// stops at its first conversation with this text as its failure.
import type { ComposeExport } from './exportGroup';

export const composeGroupExport: ComposeExport = () => {
  throw new Error("Exporting conversations as files isn't available in this build yet.");
};
