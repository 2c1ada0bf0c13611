import { type ReactNode, useEffect, useId, useRef, useState } from 'react';
import { Icon } from './Icon';

/** A question mark that opens a short explanation beside it. */
export function HelpHint({ title, children }: { title: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const tipId = useId();

  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    const onPress = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) close();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointerdown', onPress);
    window.addEventListener('resize', close);
    window.addEventListener('scroll', close, true);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointerdown', onPress);
      window.removeEventListener('resize', close);
      window.removeEventListener('scroll', close, true);
    };
  }, [open]);

  return (
    <span className="help-hint" ref={box}>
      <button
        type="button"
        className="help-hint-toggle"
        aria-label={title}
        title={title}
        aria-expanded={open}
        aria-describedby={open ? tipId : undefined}
        onClick={() => setOpen((v) => !v)}
      >
        <Icon name="question" size={16} />
      </button>
      {open ? (
        <span className="help-hint-tip" role="tooltip" id={tipId}>
          <strong>{title}</strong>
          {children}
        </span>
      ) : null}
    </span>
  );
}
