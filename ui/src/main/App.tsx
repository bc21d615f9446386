// The top level of the main window: waits for the command channel, then chooses the screen.
import { QueryClientProvider } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { I18nextProvider, useTranslation } from 'react-i18next';
import { Toaster } from 'sonner';
import { hasChannel } from '../shared/bridge';
import { waitForChannel } from '../shared/command';
import { i18n } from '../shared/i18n';
import { queryClient } from './app/queryClient';
import { useStartup } from './app/startup';
import { AuthScreen } from './auth/AuthScreen';
import { Guard } from './frame/Guard';
import { LogoutDialog } from './frame/LogoutDialog';
import { OfflineScreen } from './frame/OfflineScreen';
import { useResolvedTheme } from './frame/theme';
import { MainLayout } from './layout/MainLayout';
import { FeedbackDialog } from './settings/FeedbackDialog';
import { useRecording } from './stores/recording';
import { type ConnectivityStatus, useSession } from './stores/session';
import { UpdateLayer, useUpdateCardShown } from './update/UpdateLayer';

const OFFLINE: ReadonlySet<ConnectivityStatus> = new Set(['offline-with-tokens', 'error-with-tokens']);

function Loading() {
  const { t } = useTranslation();
  return (
    <div className="mk-center" data-screen="loading">
      {t('loading')}
    </div>
  );
}

function NotInApp() {
  const { t } = useTranslation();
  return (
    <div className="mk-center mk-not-in-app" data-screen="not-in-app">
      <h1>{t('not_in_app.title')}</h1>
      <p>{t('not_in_app.text')}</p>
    </div>
  );
}

function SessionBanner() {
  const { t } = useTranslation('auth');
  const show = useSession((s) => !!s.user && s.sessionExpired);
  const recording = useRecording((s) => s.status !== 'idle');
  if (!show || !recording) return null;
  return (
    <div className="mk-banner" role="status" data-testid="session-banner">
      {t('session.expired_banner')}
    </div>
  );
}

function Screens() {
  useStartup();
  const isLoading = useSession((s) => s.isLoading);
  const status = useSession((s) => s.connectivityStatus);
  const settled = useSession((s) => s.settledStatus);
  const user = useSession((s) => s.user);
  // A retry's check keeps the offline screen up until it settles.
  const offline = OFFLINE.has(status) || (status === 'checking' && OFFLINE.has(settled));
  let screen;
  if (isLoading) screen = <Loading />;
  else if (offline) screen = <OfflineScreen />;
  else if (user) screen = <MainLayout />;
  else screen = <AuthScreen />;
  return (
    <>
      <SessionBanner />
      {screen}
      <LogoutDialog />
      <UpdateLayer />
      <FeedbackDialog />
    </>
  );
}

export function App() {
  const [channel, setChannel] = useState<'waiting' | 'ready' | 'missing'>(() => (hasChannel() ? 'ready' : 'waiting'));
  useResolvedTheme();
  // The update card takes the corner: the toasts move up and in.
  const cardShown = useUpdateCardShown();
  useEffect(() => {
    if (channel !== 'waiting') return;
    waitForChannel()
      .then(() => setChannel('ready'))
      .catch(() => setChannel('missing'));
  }, [channel]);
  return (
    <I18nextProvider i18n={i18n}>
      <QueryClientProvider client={queryClient}>
        <Guard part="app">
          {channel === 'ready' ? <Screens /> : channel === 'missing' ? <NotInApp /> : <Loading />}
        </Guard>
        <Toaster
          position="bottom-right"
          closeButton
          offset={cardShown ? { bottom: 24 + 150, right: 32 + 32 } : { bottom: 24, right: 32 }}
          richColors
        />
      </QueryClientProvider>
    </I18nextProvider>
  );
}
