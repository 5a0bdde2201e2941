import type { ReactNode } from 'react';

// The marks a phone types where a computer's keyboard types another, as search folds them.
const FOLDS: Record<string, string> = {
  '\u2019': "'",
  '\u2018': "'",
  '\u02BC': "'",
  '\u201C': '"',
  '\u201D': '"',
  '\u0130': 'i',
};

/** Lower-cased and folded as search compares, one code unit for one, so positions stay those of the text. */
export function searchFold(text: string): string {
  let out = '';
  for (const c of text) {
    const folded = FOLDS[c] ?? c.toLowerCase();
    out += folded.length === c.length ? folded : c;
  }
  return out;
}

/** The text with each occurrence of the query, ignoring case and folded marks, in semibold; never markup. */
export function highlightMatches(text: string, query: string | null | undefined): ReactNode {
  const needle = searchFold((query ?? '').trim());
  if (needle === '') return text;
  const haystack = searchFold(text);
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
