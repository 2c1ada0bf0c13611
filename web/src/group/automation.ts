// Loaded only in a window driven by WebDriver, so a whole-program test can
// run the group panel over the native live socket against its fake server
// and see what the page's session made of the commands it received.
import { pointDrivenWindowAtGroupServer } from './groupSettings';
import { pageGroupSession } from './pageSession';

// pointAt: the group session built after the next page load uses that server.
const group = { pointAt: pointDrivenWindowAtGroupServer, session: pageGroupSession };

declare global {
  interface Window {
    __tessaroGroup?: typeof group;
  }
}

export function install(): void {
  window.__tessaroGroup = group;
}
