import { type ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { type Confirm, type ConfirmationRequest, ConfirmationContext } from './ConfirmationContext';
import { ConfirmDialog } from './ConfirmDialog';

interface Pending {
  number: number;
  request: ConfirmationRequest;
  resolve: (answer: boolean) => void;
}

/** One dialog at a time; requests wait their turn in the order they came. */
export function ConfirmationProvider({ children }: { children: ReactNode }) {
  const queue = useRef<Pending[]>([]);
  const counter = useRef(0);
  const [head, setHead] = useState<Pending | null>(null);

  const confirm = useCallback<Confirm>(
    (request) =>
      new Promise<boolean>((resolve) => {
        queue.current.push({ number: ++counter.current, request, resolve });
        if (queue.current.length === 1) setHead(queue.current[0]);
      }),
    [],
  );

  const answer = useCallback((value: boolean) => {
    const first = queue.current.shift();
    first?.resolve(value);
    setHead(queue.current[0] ?? null);
  }, []);

  useEffect(
    () => () => {
      // Going away answers every pending request "no": nothing is deleted.
      const pending = queue.current.splice(0);
      for (const p of pending) p.resolve(false);
    },
    [],
  );

  return (
    <ConfirmationContext.Provider value={confirm}>
      {children}
      {head ? (
        <ConfirmDialog
          key={head.number}
          title={head.request.title}
          name={head.request.name}
          description={head.request.description}
          confirmLabel={head.request.confirmLabel}
          onCancel={() => answer(false)}
          onConfirm={() => answer(true)}
        />
      ) : null}
    </ConfirmationContext.Provider>
  );
}
