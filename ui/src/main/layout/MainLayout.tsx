// The signed-in window: the sidebar beside the view chosen by the view store.
import { useTranslation } from 'react-i18next';
import { WorkspaceView } from '../admin/WorkspaceView';
import { useCheckoutWatcher } from '../app/checkout';
import { useSubscriptionSetup } from '../app/subscription';
import { BillingDialogs } from '../billing/BillingDialogs';
import { BillingView } from '../billing/BillingView';
import { useKeyboardShortcuts } from '../app/shortcuts';
import { ConferenceView } from '../conference/ConferenceView';
import { useSignedInHandlers } from '../app/startup';
import { DraftView } from '../drafts/DraftView';
import { LocalDrafts } from '../drafts/LocalDrafts';
import { useDraftsHandlers } from '../drafts/handlers';
import { Guard } from '../frame/Guard';
import { UploadView } from '../import/UploadView';
import { IntegrationsView } from '../integrations/IntegrationsView';
import { useImportHandlers } from '../import/handlers';
import { AudioPlayer } from '../player/AudioPlayer';
import { RecordingPanel } from '../recording/RecordingPanel';
import { useRecordingHandlers } from '../recording/handlers';
import { ReleaseNotesView } from '../settings/ReleaseNotesView';
import { SettingsView } from '../settings/SettingsView';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { Onboarding } from './Onboarding';
import { Recordings } from './Recordings';
import { Sidebar } from './Sidebar';
import { Welcome } from './Welcome';

function LaterView({ view }: { view: string }) {
  const { t } = useTranslation();
  return (
    <section className="mk-view" data-view={view}>
      <h1 className="mk-view-title">{t(`views.${view}`)}</h1>
      <p className="mk-muted">{t('views.soon')}</p>
    </section>
  );
}

export function MainLayout() {
  useKeyboardShortcuts();
  useSignedInHandlers();
  useRecordingHandlers();
  useDraftsHandlers();
  useImportHandlers();
  useSubscriptionSetup();
  useCheckoutWatcher();
  const mainView = useView((s) => s.mainView);
  const conference = useView((s) => s.selectedConferenceId);
  const draft = useView((s) => s.selectedDraftId);
  const scope = useWorkspace((s) => s.listScope.kind);
  return (
    <div className="mk-layout" data-screen="main">
      <Sidebar />
      <main className="mk-main">
        <Guard part="view" resetKey={`${mainView}|${conference ?? ''}|${draft ?? ''}`}>
          {mainView === 'empty' ? (
            <Welcome />
          ) : mainView === 'recording' ? (
            <RecordingPanel />
          ) : mainView === 'list' && scope !== 'local' ? (
            <Recordings />
          ) : mainView === 'list' ? (
            <LocalDrafts />
          ) : mainView === 'conference' ? (
            <ConferenceView />
          ) : mainView === 'draft' ? (
            <DraftView />
          ) : mainView === 'upload' ? (
            <UploadView />
          ) : mainView === 'settings' ? (
            <SettingsView />
          ) : mainView === 'release-notes' ? (
            <ReleaseNotesView />
          ) : mainView === 'workspace' ? (
            <WorkspaceView />
          ) : mainView === 'billing' ? (
            <BillingView />
          ) : mainView === 'integrations' ? (
            <IntegrationsView />
          ) : (
            <LaterView view={mainView} />
          )}
        </Guard>
        <AudioPlayer />
      </main>
      <Onboarding />
      <BillingDialogs />
    </div>
  );
}
