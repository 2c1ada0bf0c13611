import { useState } from 'react';
import { useProjectPersistence } from '../persistence/useProjectPersistence';
import { ToastHost } from '../ui/ToastHost';
import { WorkIndicator } from '../ui/WorkIndicator';
import { type InitialState, initialState } from './initialState';
import { ProjectSaveNotice } from './ProjectSaveNotice';
import { WorkspaceHome } from './WorkspaceHome';

/** Holds the working project and keeps it stored; the save notice sits above everything. */
export function AppShell({ start = initialState }: { start?: () => InitialState }) {
  const [initial] = useState(start);
  const [project, setProject] = useState(initial.project);
  const persistence = useProjectPersistence(project, initial.audioSettings, initial.audioFolder, initial.playbackSettings);
  return (
    <div className="app-shell">
      <ProjectSaveNotice {...persistence} />
      <main className="workspace">
        <WorkspaceHome project={project} onChange={setProject} />
      </main>
      <WorkIndicator />
      <ToastHost />
    </div>
  );
}
