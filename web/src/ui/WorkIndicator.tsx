import { useWork } from './work';

export function WorkIndicator() {
  const work = useWork();
  if (!work) return null;
  return (
    <div className={work.visible ? 'audio-work work-indicator visible' : 'audio-work work-indicator'} role="status" aria-hidden={!work.visible}>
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
