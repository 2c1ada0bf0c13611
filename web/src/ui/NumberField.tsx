// A number the musician types: what is typed stays in the field while it has
// focus, and only Enter or leaving the field hands it over. Limiting and
// storing every keystroke would turn the first digit of 32000 into the
// field's minimum and the number could never be reached.
import { type FocusEvent, type InputHTMLAttributes, type KeyboardEvent, type MouseEvent, useState } from 'react';

export interface NumberFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'defaultValue' | 'onChange' | 'type'> {
  /** What the field shows while nothing is being typed: the stored value as shown. */
  value: number | string;
  /** The typed text, on Enter or on leaving the field, when it differs from what was shown. */
  onCommit: (text: string) => void;
  /** "text" for a numeric field that must not take a browser's number parsing (a CC written as typed). */
  type?: 'number' | 'text';
}

export function NumberField({ value, onCommit, type = 'number', onBlur, onKeyDown, onDoubleClick, ...rest }: NumberFieldProps) {
  const shown = String(value);
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft === null) return;
    setDraft(null);
    if (draft !== shown) onCommit(draft);
  };
  return (
    <input
      {...rest}
      type={type}
      value={draft ?? shown}
      onChange={(event) => setDraft(event.target.value)}
      onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
        if (event.key === 'Enter') commit();
        else if (event.key === 'Escape' && draft !== null) {
          // The first Escape gives the shown value back; only the next one closes what holds the field.
          event.stopPropagation();
          setDraft(null);
        }
        onKeyDown?.(event);
      }}
      onBlur={(event: FocusEvent<HTMLInputElement>) => {
        commit();
        onBlur?.(event);
      }}
      onDoubleClick={(event: MouseEvent<HTMLInputElement>) => {
        // A double-click that resets the value drops what was being typed.
        if (onDoubleClick) setDraft(null);
        onDoubleClick?.(event);
      }}
    />
  );
}
