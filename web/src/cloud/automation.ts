// Loaded only in a window driven by WebDriver, so a whole-program test can
// run the cloud client and its transfers through the real native commands.
import { CloudClient } from './client';
import { CloudSignIn } from './signIn';
import { fetchCloudAudio, pushCloudAudio } from './transfers';

const cloud = { CloudClient, CloudSignIn, pushCloudAudio, fetchCloudAudio };

declare global {
  interface Window {
    __tessaroCloud?: typeof cloud;
  }
}

export function install(): void {
  window.__tessaroCloud = cloud;
}
