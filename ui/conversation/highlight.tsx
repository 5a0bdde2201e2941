import type { ReactNode } from 'react';

/** The text with each occurrence of the query, ignoring case, in semibold; never markup. */
export function highlightMatches(text: string, query: string | null | undefined): ReactNode {
  const needle = (query ?? '').trim().toLowerCase();
  if (needle === '') return text;
  const haystack = text.toLowerCase();
  const parts: ReactNode[] = [];
  let at = 0;
  for (let found = haystack.indexOf(needle); found !== -1; found = haystack.indexOf(needle, at)) {
    if (found > at) parts.push(text.slice(at, found));
    parts.push(
      <strong key={found} className="font-semibold">
        {text.slice(found, found + needle.length)}
      </strong>,
    );
    at = found + needle.length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}
