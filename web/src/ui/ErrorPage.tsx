import { Component, type ErrorInfo, type ReactNode } from 'react';
import { RU_ONLY } from '../i18n/russianTexts';
import { hasPreviousProject, restorePreviousProject } from '../persistence/projectStorage';

interface State {
  error: unknown;
}

function describe(error: unknown): string {
  if (error instanceof Error) return error.message || String(error);
  return String(error);
}

// Outside the text provider on purpose: it must work even when the
// provider is what failed, so it speaks Russian only.
export function ErrorScreen({ error, reload = () => window.location.reload() }: { error: unknown; reload?: () => void }) {
  const canRestore = hasPreviousProject();
  return (
    <div className="error-page">
      <h1>{RU_ONLY.errorPageTitle}</h1>
      <pre className="error-page-message">{describe(error)}</pre>
      <p>{RU_ONLY.errorPageText}</p>
      <div className="error-page-actions">
        <button type="button" onClick={reload}>
          {RU_ONLY.errorPageReload}
        </button>
        {canRestore ? (
          <button
            type="button"
            onClick={() => {
              if (restorePreviousProject()) reload();
            }}
          >
            {RU_ONLY.errorPageRestore}
          </button>
        ) : null}
      </div>
    </div>
  );
}

/** Any rendering failure below it replaces the whole application by the error page. */
export class ErrorPage extends Component<{ children: ReactNode }, State> {
  state: State = { error: undefined };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('unknown error') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('rendering failed', error, info.componentStack);
  }

  render() {
    if (this.state.error !== undefined) return <ErrorScreen error={this.state.error} />;
    return this.props.children;
  }
}
