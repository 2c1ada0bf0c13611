import { useI18n } from '../i18n';
import { ConfirmDialog } from './ConfirmDialog';

export interface DeletePresetDialogProps {
  name: string;
  onCancel: () => void;
  onDelete: () => void;
}

export function DeletePresetDialog({ name, onCancel, onDelete }: DeletePresetDialogProps) {
  const { t } = useI18n();
  return (
    <ConfirmDialog
      title={t('confirmDelPreset')}
      name={name}
      description={t('deletePresetWarning')}
      onCancel={onCancel}
      onConfirm={onDelete}
    />
  );
}
