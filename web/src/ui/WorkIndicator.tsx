import { useEffect, useState } from 'react';
import { type WorkState, subscribeWork } from './work';

export function WorkIndicator() {
  const [work, setWork] = useState<WorkState | null>(null);
  useEffect(() => subscribeWork(setWork), []);
  if (!work) return null;
  return (
    <div className={work.visible ? 'work-indicator visible' : 'work-indicator'} role="status" aria-hidden={!work.visible}>
      <span className="work-meter" aria-hidden="true">
        <i />
        <i />
        <i />
      </span>
      <span className="work-label">{work.label}</span>
      <span className="work-progress" aria-hidden="true" />
    </div>
  );
}
