// Opening a provider's sign-in page in the browser. The address comes from
// the service, so it is opened only when it is https (or http to this very
// machine): anything else could hand the system opener a local file or an
// application's own scheme.
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import { invoke, isDesktopShell } from '../services/bridge';

function isLoopback(hostname: string): boolean {
  const host = hostname.replace(/^\[+/, '').replace(/\]+$/, '');
  return host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

/** The address when it may be opened; otherwise throws. */
export function checkSignInAddress(address: string): string {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new Error(CLOUD_TEXTS.unsafeSignInAddress);
  }
  const safe = url.protocol === 'https:' || (url.protocol === 'http:' && isLoopback(url.hostname));
  if (!safe || url.username !== '' || url.password !== '') throw new Error(CLOUD_TEXTS.unsafeSignInAddress);
  return url.href;
}

export async function openSignInAddress(address: string): Promise<void> {
  const url = checkSignInAddress(address);
  if (isDesktopShell) {
    try {
      await invoke('open_external_url', { url });
    } catch (error) {
      throw error instanceof Error ? error : new Error(String(error));
    }
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
