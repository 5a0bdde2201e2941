import { invokeCommand } from '../bridge';

/**
 * Hands a URL to the system. The host opens only mailto:, tel:, http:// and https:// URLs; callers
 * ignore a refusal.
 */
export function openUrl(url: string, openWith?: string): Promise<void> {
  return invokeCommand<void>('plugin:opener|open_url', { url, with: openWith });
}
