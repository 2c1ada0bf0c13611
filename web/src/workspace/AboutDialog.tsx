import { useI18n } from '../i18n';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Modal className="modal about-dialog" labelledBy="about-title" onOutsidePress={onClose} onEscape={onClose}>
      <header className="modal-header">
        <h2 id="about-title">{t('about')}</h2>
        <button type="button" className="icon-btn" aria-label={t('close')} title={t('close')} onClick={onClose}>
          <Icon name="close" />
        </button>
      </header>
      <p className="about-brand">TESSARO</p>
      <p>{t('tagline')}</p>
    </Modal>
  );
}
