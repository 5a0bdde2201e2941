import { currentHost } from './transport';

/**
 * The URL under which the host serves the file at `absolutePath`, for an image, audio or video
 * source. The host serves it only once the back end has put its folder in the asset scope.
 */
export function assetUrl(absolutePath: string): string {
  const base = currentHost()?.assetBase ?? '';
  const separator = base === '' || base.endsWith('/') ? '' : '/';
  return base + separator + encodeURIComponent(absolutePath);
}
