import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { readUrlParams } from './app/urlParams';
import { isDesktopShell } from './services/bridge';
import './ui/fonts';
import './ui/tokens.css';
import './ui/app.css';

const root = document.getElementById('root');
if (!root) throw new Error('The page has no element with id "root"');

// Whole-program tests drive the cloud client and the group session in the
// real window; nothing of it is loaded otherwise.
if (isDesktopShell && navigator.webdriver) {
  void import('./cloud/automation').then((m) => m.install());
  void import('./group/automation').then((m) => m.install());
}

createRoot(root).render(
  <StrictMode>
    <App runtime={{ desktop: isDesktopShell, params: readUrlParams(window.location.search) }} />
  </StrictMode>,
);
