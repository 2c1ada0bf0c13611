// How to make the plug-ins answer the library's program and control
// changes: one tab of steps per plug-in family, over everything else.
import { useId, useState } from 'react';
import { type TextKey, useI18n } from '../i18n';
import { Modal } from '../ui/Modal';

const steps = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => `${prefix}${i + 1}` as TextKey);

export const HELP_TABS: readonly { id: string; label: string; steps: readonly TextKey[] }[] = [
  { id: 'ampbox', label: 'AMPBOX', steps: steps('libraryHelpAmp', 4) },
  { id: 'neural', label: 'Neural DSP', steps: steps('libraryHelpNeural', 4) },
  { id: 'thu', label: 'TH-U', steps: steps('libraryHelpThu', 6) },
  { id: 'amplitube', label: 'AmpliTube 5', steps: steps('libraryHelpAmplitube', 4) },
  { id: 'helix', label: 'Helix Native', steps: steps('libraryHelpHelix', 4) },
  { id: 'guitarRig', label: 'Guitar Rig 7', steps: steps('libraryHelpGuitarRig', 4) },
  { id: 'bias', label: 'BIAS FX 2', steps: steps('libraryHelpBias', 4) },
];

export function HelpDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const titleId = useId();
  const [tab, setTab] = useState(HELP_TABS[0].id);
  const current = HELP_TABS.find((x) => x.id === tab) ?? HELP_TABS[0];
  return (
    <Modal className="modal library-help" labelledBy={titleId} onOutsidePress={onClose} onEscape={onClose}>
      <header className="modal-header">
        <h2 id={titleId}>{t('libraryHelpTitle')}</h2>
        <button type="button" className="btn" onClick={onClose}>
          {t('close')}
        </button>
      </header>
      <h3>{t('midiHelpFirst')}</h3>
      <p>{t('midiHelpConnection')}</p>
      <div className="library-help-tabs" role="tablist">
        {HELP_TABS.map((x) => (
          <button key={x.id} type="button" role="tab" aria-selected={x.id === tab} className={x.id === tab ? 'btn active' : 'btn'} onClick={() => setTab(x.id)}>
            {x.label}
          </button>
        ))}
      </div>
      <ol className="library-help-steps" role="tabpanel">
        {current.steps.map((key) => (
          <li key={key}>{t(key)}</li>
        ))}
      </ol>
    </Modal>
  );
}
