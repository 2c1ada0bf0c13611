import { useState } from 'react';
import { useProjectPersistence } from '../persistence/useProjectPersistence';
import { ToastHost } from '../ui/ToastHost';
import { WorkIndicator } from '../ui/WorkIndicator';
import { type InitialState, initialState } from './initialState';
import { ProjectSaveNotice } from './ProjectSaveNotice';
import { StagePowerNotice } from './StagePowerNotice';
import { useStagePower } from './useStagePower';
import { WorkspaceHome } from './WorkspaceHome';

/** Holds the working project and keeps it stored; the save notice sits above everything. */
export function AppShell({ start = initialState }: { start?: () => InitialState }) {
  const [initial] = useState(start);
  const [project, setProject] = useState(initial.project);
  const persistence = useProjectPersistence(project, initial.audioSettings, initial.audioFolder, initial.playbackSettings);
  // Performing means the Perform view shows a selected track; without that
  // view nobody performs yet, so nothing is asked of the native side.
  const power = useStagePower(false);
  return (
    <div className="app-shell">
      <ProjectSaveNotice {...persistence} />
      <StagePowerNotice problem={power.problem} onDismiss={power.dismiss} />
      <main className="workspace">
        <WorkspaceHome project={project} onChange={setProject} />
      </main>
      <WorkIndicator />
      <ToastHost />
    </div>
  );
}
