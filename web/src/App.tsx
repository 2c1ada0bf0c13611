import { isDesktopShell } from './services/bridge';

// Placeholder until the application shell arrives.
export default function App() {
  return (
    <main>
      <h1>Tessaro</h1>
      <p>{isDesktopShell ? 'Running in the desktop shell' : 'Running as a plain web page'}</p>
    </main>
  );
}
