import { describe, expect, it } from 'vitest';
import { BoundedAnswers } from './attachmentCaches';

// An answer of `size` characters, counted in `asked`.
function asker(asked: string[], size: number, key: string): () => Promise<string> {
  return () => {
    asked.push(key);
    return Promise.resolve('x'.repeat(size));
  };
}

describe('the bounded attachment caches', () => {
  it('drop the least recently used answers past their budget, and ask again for them', async () => {
    const cache = new BoundedAnswers(100);
    const asked: string[] = [];
    await cache.answer('a', asker(asked, 40, 'a'));
    await cache.answer('b', asker(asked, 40, 'b'));
    // Using a keeps it; c then pushes out b, the least recently used.
    await cache.answer('a', asker(asked, 40, 'a'));
    await cache.answer('c', asker(asked, 40, 'c'));
    expect(cache.heldCharacters).toBe(80);
    await cache.answer('a', asker(asked, 40, 'a'));
    await cache.answer('b', asker(asked, 40, 'b'));
    expect(asked).toEqual(['a', 'b', 'c', 'b']);
    expect(cache.heldCharacters).toBeLessThanOrEqual(100);
  });

  it('keep one answer larger than the budget alone, and share a pending answer', async () => {
    const cache = new BoundedAnswers(100);
    const asked: string[] = [];
    await cache.answer('small', asker(asked, 10, 'small'));
    const first = cache.answer('huge', asker(asked, 500, 'huge'));
    const second = cache.answer('huge', asker(asked, 500, 'huge'));
    expect(await first).toBe(await second);
    expect(cache.heldCharacters).toBe(500);
    await cache.answer('huge', asker(asked, 500, 'huge'));
    expect(asked).toEqual(['small', 'huge']);
  });

  it('remember a failure without counting it', async () => {
    const cache = new BoundedAnswers(100);
    let calls = 0;
    const failing = () => {
      calls += 1;
      return Promise.reject(new Error('This picture could not be shown. Save it to open it.'));
    };
    await expect(cache.answer('bad', failing)).rejects.toThrow('could not be shown');
    await expect(cache.answer('bad', failing)).rejects.toThrow('could not be shown');
    expect(calls).toBe(1);
    expect(cache.heldCharacters).toBe(0);
  });
});
