// The preset library. Until its editor lands, it names what the library holds.
import { useI18n } from '../i18n';
import type { RepertoireDocument } from '../model/types';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';

export type LibraryTab = 'presets' | 'mods';

export interface LibraryViewProps {
  project: RepertoireDocument;
  tab: LibraryTab;
  onClose: () => void;
}

export default function LibraryView({ project, tab, onClose }: LibraryViewProps) {
  const { t } = useI18n();
  const items = tab === 'presets' ? project.presets : project.effects;
  return (
    <Modal className="modal library-view" labelledBy="library-title" onOutsidePress={onClose} onEscape={onClose}>
      <header className="modal-header">
        <h2 id="library-title">{t('library')}</h2>
        <button type="button" className="icon-btn" aria-label={t('close')} title={t('close')} onClick={onClose}>
          <Icon name="close" />
        </button>
      </header>
      <h3>{t(tab === 'presets' ? 'tabPresets' : 'tabMods')}</h3>
      <ul className="library-list">
        {items.map((item) => (
          <li key={item.id}>{item.name}</li>
        ))}
      </ul>
    </Modal>
  );
}
