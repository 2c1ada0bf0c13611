// The group panel as the page shows it: the page's session, its address
// parameters, the build's join link and, in the program, the latency setting.
import { useRuntime } from '../app/RuntimeContext';
import { removeShareParam } from '../app/urlParams';
import { useI18n } from '../i18n';
import { GroupPanel, type GroupPanelProps } from './GroupPanel';
import { JOIN_LINK_BASE, readGroupLatency, saveGroupLatency } from './groupSettings';
import { pageGroupSession } from './pageSession';

type MountProps = Partial<Pick<GroupPanelProps, 'className' | 'triggerLabel' | 'onReady' | 'canReady' | 'onContinue'>>;

export function GroupPanelMount(props: MountProps) {
  const { desktop, params } = useRuntime();
  const { lang } = useI18n();
  return (
    <GroupPanel
      session={pageGroupSession()}
      lang={lang}
      invitationCode={params.groupCode === '' ? undefined : params.groupCode}
      joinLinkBase={JOIN_LINK_BASE}
      latency={desktop ? { read: readGroupLatency, save: saveGroupLatency } : undefined}
      shareParam={params.shareToken}
      onShareParamDone={removeShareParam}
      {...props}
    />
  );
}
