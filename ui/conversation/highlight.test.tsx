import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { render } from '../testing';
import { highlightMatches } from './highlight';

// The table the back end's search is tested with: each query, the texts it finds, with the spans
// marked in brackets; every other text is no hit.
interface FoldingCases {
  texts: string[];
  queries: Array<{ query: string; hits: Record<string, string> }>;
}
const cases = JSON.parse(
  readFileSync(
    join(dirname(fileURLToPath(import.meta.url)), '../../tests/search/folding-cases.json'),
    'utf8',
  ),
) as FoldingCases;

/** The text with each bold run in brackets. */
function marked(text: string, query: string | null): string {
  const view = render(<p>{highlightMatches(text, query)}</p>);
  const out = [...view.container.querySelector('p')!.childNodes]
    .map((node) => (node.nodeName === 'STRONG' ? `[${node.textContent}]` : node.textContent))
    .join('');
  view.unmount();
  return out;
}

describe('highlightMatches', () => {
  it.each([
    ['Dinner at eight', 'dinner', '[Dinner] at eight'],
    ['aaaa', 'aa', '[aa][aa]'],
    ['aaa', 'aa', '[aa]a'],
    ['Ferry, FERRY, ferry', 'Ferry', '[Ferry], [FERRY], [ferry]'],
    ['no match here', 'xyz', 'no match here'],
    ['spaces only', '   ', 'spaces only'],
    ['no query', null, 'no query'],
    ['  padded', ' pad ', '  [pad]ded'],
    ['<b>bold</b>', 'b>', '<[b>]bold</[b>]'],
    // The marks a phone types match those a keyboard types; the text keeps its own.
    ['I\u2019m late, don\u2019t wait', "i'm", '[I\u2019m] late, don\u2019t wait'],
    ['She said \u201cyes\u201d', '"yes"', 'She said [\u201cyes\u201d]'],
    ['\u0130stanbul', 'istanbul', '[\u0130stanbul]'],
  ])('%s / %s', (text, query, shown) => {
    expect(marked(text, query)).toBe(shown);
  });
});

describe('highlightMatches marks what search finds, across scripts', () => {
  it.each(cases.queries)('$query', ({ query, hits }) => {
    cases.texts.forEach((text, index) => {
      expect(marked(text, query), `text ${index}`).toBe(hits[String(index)] ?? text);
    });
  });
});
