import type { ReactNode } from 'react';
import { matchSpans } from './searchFold';

/** The text with each span where the query matches, folded as search folds, in semibold; never markup. */
export function highlightMatches(text: string, query: string | null | undefined): ReactNode {
  const spans = matchSpans(text, query);
  if (spans.length === 0) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  for (const [start, end] of spans) {
    if (start > at) parts.push(text.slice(at, start));
    parts.push(
      <strong key={start} className="font-semibold">
        {text.slice(start, end)}
      </strong>,
    );
    at = end;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}
