import { ConfirmationProvider } from './confirm';
import { I18nProvider } from './i18n';
import { Workspace } from './workspace/Workspace';
import { RuntimeContext, type Runtime } from './app/RuntimeContext';
import { ErrorPage } from './ui/ErrorPage';

/** Mount order: error page > texts > confirmations > workspace. */
export default function App({ runtime }: { runtime: Runtime }) {
  return (
    <ErrorPage>
      <RuntimeContext.Provider value={runtime}>
        <I18nProvider>
          <ConfirmationProvider>
            <Workspace />
          </ConfirmationProvider>
        </I18nProvider>
      </RuntimeContext.Provider>
    </ErrorPage>
  );
}
