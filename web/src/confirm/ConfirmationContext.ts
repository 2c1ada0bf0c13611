import { createContext } from 'react';

export interface ConfirmationRequest {
  title: string;
  name?: string;
  description?: string;
  confirmLabel?: string;
}

export type Confirm = (request: ConfirmationRequest) => Promise<boolean>;

export const ConfirmationContext = createContext<Confirm | null>(null);
