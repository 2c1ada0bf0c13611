// The page's one group session, built on first use: in the desktop program
// over the native live socket and the program's LAN room, on a web page over
// the browser's WebSocket alone.
import { DATE_LOCALES, storedLang } from '../i18n/lang';
import { invoke, isDesktopShell, listen } from '../services/bridge';
import { groupServerUrl } from './groupSettings';
import { InternetChannel } from './internetChannel';
import { type LanBridge, LanChannel } from './lanChannel';
import { type NativeBridge, NativeLiveSocket } from './nativeSocket';
import { GroupSession } from './sessionClient';

const nativeBridge: NativeBridge = {
  invoke: (name: string, args: Record<string, unknown>) =>
    invoke(name as 'native_live_socket_open', args as { id: string; url: string }),
  listen: (event, handler) => listen(event, handler),
} as NativeBridge;

const lanBridge: LanBridge = {
  clock: () => invoke('local_session_clock'),
  host: (args) => invoke('local_session_host', args),
  join: (args) => invoke('local_session_join', args),
  leave: () => invoke('local_session_leave'),
  ready: (args) => invoke('local_session_ready', args),
  send: (args) => invoke('local_session_send', args),
  prepareStart: (args) => invoke('local_session_prepare_start', args),
  commitStart: (args) => invoke('local_session_commit_start', args),
  cancelStart: (args) => invoke('local_session_cancel_start', args),
  listen: (handler) => listen('local-session-event', (event) => handler(event.payload)),
};

let session: GroupSession | null = null;

export function pageGroupSession(): GroupSession {
  if (session) return session;
  const desktop = isDesktopShell;
  const internet = new InternetChannel({
    baseUrl: groupServerUrl(),
    native: desktop,
    openSocket: desktop ? (url) => new NativeLiveSocket(url, nativeBridge) : (url) => new WebSocket(url),
  });
  const lan = desktop ? new LanChannel({ bridge: lanBridge }) : null;
  session = new GroupSession({
    internet,
    lan,
    // Names in the order of the language the interface shows.
    locale: () => DATE_LOCALES[storedLang()],
    nativeStart: desktop
      ? {
          start: (args) => invoke('native_group_start', args),
          cancel: (commandId) => invoke('native_group_start_cancel', { commandId }),
        }
      : null,
  });
  if (lan) {
    lan.start();
    window.addEventListener('pagehide', () => {
      invoke('local_session_leave').catch(() => {});
    });
  }
  return session;
}
