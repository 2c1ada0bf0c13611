export { ConfirmationProvider } from './ConfirmationProvider';
export { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';
export { DeletePresetDialog } from './DeletePresetDialog';
export { useConfirmation } from './useConfirmation';
export type { ConfirmationRequest, Confirm } from './ConfirmationContext';
