// Parameters of the page address, read once at start.

export interface UrlParams {
  /** Start with the Perform view open. */
  perform: boolean;
  /** Digits of the group join code, at most six. */
  groupCode: string;
  /** A full six-digit code joins the group at once. */
  joinGroup: boolean;
  /** The token of a shared repertoire to receive, or null. */
  shareToken: string | null;
}

export function readUrlParams(search: string): UrlParams {
  const params = new URLSearchParams(search);
  const groupCode = (params.get('group') ?? '').replace(/\D/g, '').slice(0, 6);
  return {
    perform: params.has('perform'),
    groupCode,
    joinGroup: groupCode.length === 6,
    shareToken: params.has('share') ? params.get('share') : null,
  };
}

/** Forgets the share parameter without reloading the page. */
export function removeShareParam(): void {
  const url = new URL(window.location.href);
  if (!url.searchParams.has('share')) return;
  url.searchParams.delete('share');
  window.history.replaceState(window.history.state, '', url);
}
