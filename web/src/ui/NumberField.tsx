// A number the musician types: what is typed stays in the field while it has
// focus, and only Enter or leaving the field hands it over. Limiting and
// storing every keystroke would turn the first digit of 32000 into the
// field's minimum and the number could never be reached.
//
// A web view gives no text for what it cannot read as a number (a lone "-",
// "3,5", "12abc"): the value reads empty, as for a field emptied, and only
// `validity.badInput` tells the two apart. The field says which it was, so a
// field where empty means "none" does not take such text for "none"; and it
// shows its value again, since the web view would keep showing the text.
import { type FocusEvent, type InputHTMLAttributes, type KeyboardEvent, type MouseEvent, useState } from 'react';

export interface NumberFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'defaultValue' | 'onChange' | 'type'> {
  /** What the field shows while nothing is being typed: the stored value as shown. */
  value: number | string;
  /**
   * The typed text, on Enter or on leaving the field, when it differs from what was shown;
   * `badInput` when the field held text that is not a number (then `text` is empty).
   */
  onCommit: (text: string, badInput: boolean) => void;
  /** "text" for a numeric field that must not take a browser's number parsing (a CC written as typed). */
  type?: 'number' | 'text';
}

export function NumberField({ value, onCommit, type = 'number', onBlur, onKeyDown, onDoubleClick, ...rest }: NumberFieldProps) {
  const shown = String(value);
  const [draft, setDraft] = useState<string | null>(null);
  const commit = (input: HTMLInputElement) => {
    const bad = unreadable(input);
    if (bad) input.value = shown;
    if (draft === null) return;
    setDraft(null);
    if (draft !== shown) onCommit(draft, bad);
  };
  return (
    <input
      {...rest}
      type={type}
      value={draft ?? shown}
      onChange={(event) => setDraft(event.target.value)}
      onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
        if (event.key === 'Enter') commit(event.currentTarget);
        else if (event.key === 'Escape' && (draft !== null || unreadable(event.currentTarget))) {
          // The first Escape gives the shown value back; only the next one closes what holds the field.
          event.stopPropagation();
          if (unreadable(event.currentTarget)) event.currentTarget.value = shown;
          setDraft(null);
        }
        onKeyDown?.(event);
      }}
      onBlur={(event: FocusEvent<HTMLInputElement>) => {
        commit(event.currentTarget);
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

/** Text the field holds that the web view cannot read as a number. */
const unreadable = (input: HTMLInputElement) => input.validity?.badInput === true;
