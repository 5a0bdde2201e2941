import { describe, expect, it } from 'vitest';
import { render } from '../testing';
import { highlightMatches } from './highlight';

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
