import { isStemAudible } from '../../audio/stemRules';
import { useI18n } from '../../i18n';
import { trackTempo } from '../../editor/blockEdits';
import type { Track } from '../../model/types';

export interface StatusBarProps {
  /** The open track as the current mode plays it. */
  track: Track | null;
  midiConnected: number;
  midiTotal: number;
}


export function StatusBar({ track, midiConnected, midiTotal }: StatusBarProps) {
  const { t } = useI18n();
  const stems = track?.audioStems ?? [];
  const audible = stems.filter((s) => isStemAudible(s, stems)).length;
  const tempo = track ? trackTempo(track) : null;
  const groups: [string, string][] = [
    [t('midiOutputsStatus'), midiTotal > 0 ? `${midiConnected}/${midiTotal}` : t('notConnected')],
    [t('audioTracks'), !track ? '—' : stems.length > 0 ? `${audible}/${stems.length}` : t('clickOnly')],
    // The track tempo: its own, else 120, as the editor's head shows it.
    [t('trackTempo'), tempo !== null ? `${tempo} BPM` : '—'],
    [t('timelineLayoutStatus'), !track ? '—' : typeof track.audioDurSec === 'number' && track.blocks.length > 0 ? t('timelineLayoutTime') : t('timelineLayoutBars')],
  ];
  return (
    <footer className="app-statusbar">
      <span className="rack-screw top-left" aria-hidden="true" />
      {groups.map(([label, value], i) => (
        <div key={label} className={`status-group${i >= 2 ? ' divided' : ''}`}>
          <span className="status-label">{label}</span>
          <span className="status-value">{value}</span>
        </div>
      ))}
      <span className="rack-screw top-right" aria-hidden="true" />
    </footer>
  );
}
