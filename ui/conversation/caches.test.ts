import { afterEach, describe, expect, it } from 'vitest';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { cachedLinkPreview, isLoadablePreviewImage } from './caches';

let host: FakeHost | null = null;
afterEach(() => host?.uninstall());

describe('preview pictures the web view may load', () => {
  it.each([
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/jpeg;base64,/9j/4AAQ', true],
    ['data:image/webp;base64,UklGRg==', true],
    // An address of any kind would be loaded by the web view itself, unpinned.
    ['https://cdn.example/p.png', false],
    ['http://[64:ff9b::c0a8:101]/p.png', false],
    ['http://10.0.0.1/p.png', false],
    ['http://[::7f00:1]/p.png', false],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['data:text/html;base64,PGI+', false],
    ['data:image/png,<svg>', false],
    ['data:image/png;base64,AAAA"onerror', false],
    ['javascript:alert(1)', false],
    ['not a url', false],
    [null, false],
  ])('%s → %s', (url, loadable) => {
    expect(isLoadablePreviewImage(url)).toBe(loadable);
  });
});

describe('the preview cache', () => {
  it('asks once per address, and a failure reads as no preview', async () => {
    host = new FakeHost().install();
    host.on('fetch_link_preview', ({ url }) => ({
      url,
      title: 'T',
      description: null,
      image_url: null,
      site_name: null,
    }));
    const [a, b] = await Promise.all([
      cachedLinkPreview('https://one.example/'),
      cachedLinkPreview('https://one.example/'),
    ]);
    expect(a).toEqual(b);
    expect(host.callsOf('fetch_link_preview')).toEqual([{ url: 'https://one.example/' }]);
    host.fail('fetch_link_preview', 'Could not fetch');
    expect(await cachedLinkPreview('https://two.example/')).toBeNull();
    expect(await cachedLinkPreview('https://two.example/')).toBeNull();
    expect(host.callsOf('fetch_link_preview')).toHaveLength(2);
  });
});
