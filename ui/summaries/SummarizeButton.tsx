// The summarize button of an open conversation, for a pane whose header does not draw one.
import { SparkleIcon } from './SparkleIcon';

export function SummarizeButton({ onClick, title }: { onClick: () => void; title: string }) {
  return (
    <button
      type="button"
      title={title}
      onClick={onClick}
      className="flex items-center gap-1 rounded border border-(--vlm-side-border) px-2 py-0.5 text-xs"
    >
      <SparkleIcon size={11} className="text-(--vlm-accent)" />
      AI Summary
    </button>
  );
}
