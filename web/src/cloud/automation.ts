// Loaded only in a window driven by WebDriver, so a whole-program test can
// run the cloud client and its transfers through the real native commands.
import { CloudClient } from './client';
import { pointDrivenWindowAt } from './config';
import { CloudSignIn } from './signIn';
import { fetchCloudAudio, pushCloudAudio } from './transfers';

// pointAt: the panels, the sync and the sharing dialog opened afterwards use that service.
const cloud = { CloudClient, CloudSignIn, pushCloudAudio, fetchCloudAudio, pointAt: pointDrivenWindowAt };

declare global {
  interface Window {
    __tessaroCloud?: typeof cloud;
  }
}

export function install(): void {
  window.__tessaroCloud = cloud;
}
