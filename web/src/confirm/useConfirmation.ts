import { useContext } from 'react';
import { type Confirm, ConfirmationContext } from './ConfirmationContext';

export function useConfirmation(): Confirm {
  const confirm = useContext(ConfirmationContext);
  if (!confirm) throw new Error('useConfirmation outside ConfirmationProvider');
  return confirm;
}
