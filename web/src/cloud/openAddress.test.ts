// A provider's sign-in page opened from the desktop window: through the
// shell's `open_external_url`, never with an address the service should not
// have sent, and with the opener's failure passed on as an error.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openSignInAddress } from './openAddress';

const invoke = vi.hoisted(() => vi.fn<(name: string, args: unknown) => Promise<unknown>>());
vi.mock('../services/bridge', () => ({ isDesktopShell: true, invoke }));

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

describe('the sign-in page in the desktop window', () => {
  it('is opened by the shell, not by the web view', async () => {
    const open = vi.spyOn(window, 'open');
    await openSignInAddress('https://oauth.example.test/authorize?provider=yandex_disk&state=a b');
    expect(invoke.mock.calls).toEqual([['open_external_url', { url: 'https://oauth.example.test/authorize?provider=yandex_disk&state=a%20b' }]]);
    expect(open).not.toHaveBeenCalled();
  });

  it("passes the opener's failure on as an error", async () => {
    invoke.mockRejectedValue('no handler for https');
    await expect(openSignInAddress('https://oauth.example.test/')).rejects.toThrow('no handler for https');
  });

  it.each(['file:///etc/passwd', 'mailto:a@example.com', 'http://oauth.example.test/'])('does not hand %s to the shell', async (address) => {
    await expect(openSignInAddress(address)).rejects.toThrow('Облако вернуло небезопасный адрес входа.');
    expect(invoke).not.toHaveBeenCalled();
  });
});
