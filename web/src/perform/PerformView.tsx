// The stage screen. Until its transport, lamps and mixer land, it shows the
// running order with the starting track marked, the transport problem, and
// the way back to the workspace.
import { useI18n } from '../i18n';
import { ContextNotice } from '../ui/ContextNotice';
import { Icon } from '../ui/Icon';
import type { PerformViewProps } from './types';

export default function PerformView({ setlistName, tracks, startTrackId, transportProblem, onDismissTransportProblem, onClose }: PerformViewProps) {
  const { t } = useI18n();
  const current = tracks.find((track) => track.id === startTrackId) ?? tracks[0];
  return (
    <section className="perform-view" aria-label={t('perform')}>
      <header className="pf-head">
        <span className="pf-setlist">{setlistName}</span>
        <button type="button" className="icon-btn" aria-label={t('close')} title={t('close')} onClick={onClose}>
          <Icon name="close" />
        </button>
      </header>
      {transportProblem ? (
        <ContextNotice label="TESSARO" message={transportProblem} dismissLabel={t('close')} onDismiss={onDismissTransportProblem} />
      ) : null}
      <h1 className="pf-title">{current?.title}</h1>
      <ol className="pf-order">
        {tracks.map((track, index) => (
          <li key={`${track.id}-${index}`} aria-current={track === current ? 'true' : undefined}>
            {track.title}
          </li>
        ))}
      </ol>
    </section>
  );
}
