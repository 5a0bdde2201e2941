import { afterEach, describe, expect, it } from 'vitest';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { cachedLinkPreview, isLoadablePreviewImage } from './caches';

let host: FakeHost | null = null;
afterEach(() => host?.uninstall());

describe('preview pictures the web view may load', () => {
  it.each([
    ['https://cdn.example/p.png', true],
    ['http://93.184.216.34/p.png', true],
    ['https://[2606:4700::1]/p.png', true],
    ['javascript:alert(1)', false],
    ['data:image/png;base64,AAAA', false],
    ['file:///etc/passwd', false],
    ['http://localhost/p.png', false],
    ['http://app.localhost./p.png', false],
    ['http://127.0.0.1:8080/p.png', false],
    ['http://10.1.2.3/p.png', false],
    ['http://172.16.0.1/p.png', false],
    ['http://192.168.1.1/p.png', false],
    ['http://169.254.169.254/latest', false],
    ['http://0.0.0.0/p.png', false],
    ['http://[::1]/p.png', false],
    ['http://[fe80::1]/p.png', false],
    ['http://[fd00::1]/p.png', false],
    ['http://[::ffff:127.0.0.1]/p.png', false],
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
